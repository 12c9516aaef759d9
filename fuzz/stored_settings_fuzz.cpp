// One text as each file the program reads at start: the settings file, the
// preferences file, and the access endpoint's snapshot stored in preferences.
#include "alidns/kiv_access_endpoint_cache.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"

namespace {
using namespace kiv;

// The snapshot is written and read back under this one key; with two different keys the store
// would find nothing to check.
constexpr const char* kEndpointKey = "kiv_access_endpoint_v1";

void loadAsSettings(const fuzz::ScratchFolder& scratch, std::string_view text) {
  auto loaded = loadSettingsFrom(scratch.write("settings.json", text));
  // Damaged text may be refused, but not silently: there must be a file or at least one problem.
  fuzz::expect(loaded.file.has_value() || !loaded.problems.empty(),
               "an unread settings file not reported");
}

// The values read are dropped, since any text is allowed here; the check is that loading and both
// lookups neither crash nor throw.
void loadAsPreferences(const fuzz::ScratchFolder& scratch, std::string_view text) {
  Preferences preferences(scratch.write("shared_preferences.json", text));
  preferences.getString(kEndpointKey);
  preferences.getString("ali_dns_cache_v1");
}

void loadAsEndpointSnapshot(const fuzz::ScratchFolder& scratch, std::string_view text) {
  // The input becomes a string value inside a JSON object, so it reaches the snapshot's own parser
  // instead of failing as a preferences file.
  auto file = scratch.write("endpoint_preferences.json",
                            toJsonText(Json{{kEndpointKey, std::string(text)}}));
  Preferences preferences(file);
  SharedPrefsKivAccessEndpointCacheStore store(preferences, kEndpointKey);
  auto snapshot = fuzz::runToEnd(store.load());
  // Text that yields no snapshot is a valid outcome; only one that loads has to be usable.
  if (!snapshot) return;
  fuzz::expect(!snapshot->host.empty() && isIpv4Literal(snapshot->ip),
               "a snapshot that cannot be applied");
  // Storing and reading again must keep host, address and save time.
  auto again = KivAccessEndpointSnapshot::fromJson(snapshot->toJson());
  fuzz::expect(again && again->host == snapshot->host && again->ip == snapshot->ip &&
                   again->savedAtMs == snapshot->savedAtMs,
               "snapshot changed by storing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFolder scratch;
  auto text = fuzz::textOf(data, size);
  loadAsSettings(scratch, text);
  loadAsPreferences(scratch, text);
  loadAsEndpointSnapshot(scratch, text);
  scratch.empty();
  return 0;
}

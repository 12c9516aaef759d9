// A DoH answer body as the resolver reads it, for every record type it asks
// for; then the same text as the stored answers that a later run restores.
#include <stdexcept>

#include "alidns/ali_dns_doh.hpp"
#include "alidns/ali_dns_persistent_cache.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "platform/preferences.hpp"

namespace {
using namespace kiv;

constexpr const char* kCacheKey = "ali_dns_cache_v1";

void readAsAnswer(AliDnsClient& client, const std::string& body) {
  auto answer = parseJson(body);
  if (!answer || !answer->is_object()) return;
  for (const char* type : {"A", "CNAME", "AAAA", "a"}) {
    std::optional<std::string> cnameTarget;
    try {
      auto record =
          client.readAnswer("https://doh.fuzz/resolve", "site.fuzz", type, *answer, cnameTarget);
      if (!record) continue;
      fuzz::expect(!record->ips.empty(), "a record without data");
      // What is stored must come back equal.
      fuzz::expect(AliDnsRecord::fromJson(record->toJson()) == *record,
                   "record changed by storing");
    } catch (const std::runtime_error&) {
      // A malformed answer: the resolver logs it and takes nothing from this endpoint.
    }
  }
}

void restoreFromStore(const fuzz::ScratchFolder& scratch, const std::string& stored) {
  auto file = scratch.write("shared_preferences.json", toJsonText(Json{{kCacheKey, stored}}));
  Preferences preferences(file);
  auto store = std::make_shared<SharedPrefsAliDnsCacheStore>(preferences, kCacheKey);
  boost::asio::io_context io;
  auto client = AliDnsClient::create(io.get_executor(), AliDnsConfig{}, store, nullptr);
  boost::asio::co_spawn(io, client->restore(), boost::asio::use_future);
  io.run();
  // An address that is not IPv4 would become a resolver rule of Chromium's.
  if (auto record = client->cachedOf("site.fuzz", "A", true)) {
    for (const auto& ip : record->ips)
      fuzz::expect(isIpv4Literal(ip), "restored a non-IPv4 address");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every resolver made loads the system's trusted roots; these send nothing, so
  // they are spared that (a hundred times the cost of the rest).
  [[maybe_unused]] static const bool noRoots = ::setenv("SSL_CERT_FILE", "/dev/null", 1) == 0 &&
                                               ::setenv("SSL_CERT_DIR", "/nonexistent", 1) == 0;
  static boost::asio::io_context io;
  static auto reader =
      AliDnsClient::create(io.get_executor(), AliDnsConfig{}, nullptr, [](const std::string&) {});
  static fuzz::ScratchFolder scratch;
  std::string body(fuzz::textOf(data, size));
  readAsAnswer(*reader, body);
  restoreFromStore(scratch, body);
  scratch.empty();
  return 0;
}

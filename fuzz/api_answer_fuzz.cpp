// An API answer on its way to the page: the first line is the URL it was
// fetched from, the rest its body.
#include "alidns/webview_api_normalize.hpp"
#include "fuzz_support.hpp"
#include "resolved_site.hpp"

namespace {
using namespace kiv;

// The process's service with the site resolved, so that an answer naming the
// chat host gets bound as it would be in a running shell.
struct InstalledSite : fuzz::ResolvedSite {
  InstalledSite() { installDnsService(dns); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InstalledSite site;
  auto [url, body] = fuzz::splitAtNewline(fuzz::textOf(data, size));
  auto normalized = _normalizeApiBody(url, body);
  if (normalized != body) {
    auto parsed = parseJson(normalized);
    fuzz::expect(parsed && parsed->is_object(), "a rewritten answer that is not a JSON object");
  }
  // The next answer starts from the bindings a fresh run has.
  site.dns->hostIpBinding.clear();
  return 0;
}

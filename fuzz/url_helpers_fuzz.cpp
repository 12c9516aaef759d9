// The URL helpers on any text (the first line a URL, the rest a reference read
// relative to it), and the data URL that carries an answer back to the page.
#include <arpa/inet.h>

#include "alidns/webview_bound_ajax_loader.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

namespace {
using namespace kiv;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a data URL's percent-encoded payload stands for, as a browser reads them.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return bytes;
}

void useUrl(const Url& url) {
  url.effectivePort();
  url.isSecure();
  url.origin();
  if (!url.host.empty()) {
    fuzz::expect(url.target().front() == '/', "a request target not starting with /");
  }
  auto params = url.queryParams();
  auto copy = url;
  copy.setQueryParams(params);
  fuzz::expect(copy.queryParams() == params, "query parameters changed by writing them back");
  Url::parse(url.toString());
}

void checkDataUrl(const std::string& text) {
  for (bool isJson : {false, true}) {
    auto url = _dataUrl(text, isJson);
    auto comma = url.find(',');
    fuzz::expect(startsWith(url, "data:") && comma != std::string::npos, "not a data URL");
    auto payload = std::string_view(url).substr(comma + 1);
    auto bytes =
        endsWith(url.substr(0, comma), ";base64") ? decodeBase64(payload) : percentDecoded(payload);
    fuzz::expect(bytes && *bytes == text, "a data URL that does not carry the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::textOf(data, size);
  auto [first, reference] = fuzz::splitAtNewline(input);
  if (auto url = Url::parse(first)) {
    useUrl(*url);
    if (auto resolved = url->resolve(reference)) useUrl(*resolved);
  }
  lowerPathOf(first);
  // The address goes into a resolver rule of Chromium's: exactly a dotted quad.
  if (isIpv4Literal(first)) {
    in_addr address;
    fuzz::expect(
        first.find('\0') == std::string::npos && ::inet_pton(AF_INET, first.c_str(), &address) == 1,
        "an IPv4 literal that is not one");
  }
  isIpLiteral(first);
  checkDataUrl(std::string(input));
  return 0;
}

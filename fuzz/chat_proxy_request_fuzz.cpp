// The page's request to the chat proxy, as raw HTTP: what the proxy reads from
// it (token, Origin, upgrade, target, sub-protocols) before it opens anything.
// The seeds carry the token below, so that inputs get past the gate.
#include <boost/beast/http/parser.hpp>

#include "alidns/kiv_ws_proxy.hpp"
#include "fuzz_support.hpp"
#include "resolved_site.hpp"

namespace {
using namespace kiv;
namespace http = boost::beast::http;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Proxy : fuzz::ResolvedSite {
  std::shared_ptr<KivWsPageGate> gate = makeKivWsPageGate(kToken);

  Proxy() { dns->hostIpBinding.set("im.fuzz", "127.0.0.9"); }
};

// The request as the proxy's reader takes it off the connection: the whole
// header and at most 16 KiB of body, or nothing.
std::optional<KivWsProxy::Request> parseRequest(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(16 * 1024);
  parser.eager(true);
  auto rest = boost::asio::buffer(bytes.data(), bytes.size());
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    auto used = parser.put(rest, ec);
    if (ec || used == 0) return std::nullopt;
    rest += used;
  }
  return parser.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Proxy proxy;
  auto request = parseRequest(fuzz::textOf(data, size));
  if (!request) return 0;
  auto asked = KivWsProxy::_readTunnelRequest(*proxy.gate, *proxy.dns, *request);
  if (asked.refusal) return 0;
  fuzz::expect(!asked.target.empty(), "a tunnel without a target");
  for (const auto& protocol : asked.subprotocols) {
    fuzz::expect(!protocol.empty() && protocol.find(',') == std::string::npos,
                 "an offered sub-protocol that is empty or a list");
  }
  return 0;
}

// The head of a request to the connect proxy, as raw bytes: what the proxy reads
// from it (CONNECT authority, or a plain-HTTP request to pass on) before it
// dials anything.
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "platform/http/proxy_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto bytes = fuzz::textOf(data, size);
  auto end = proxyHeadEnd(bytes);
  auto read = parseProxyRequest(end ? bytes.substr(0, end) : bytes);
  auto* request = std::get_if<ProxyRequest>(&read);
  if (!request) return 0;
  fuzz::expect(request->port != 0, "a request without a port");
  fuzz::expect(!request->host.empty() && request->host.find_first_of(" ,\r\n") == std::string::npos,
               "a host that is empty or carries more than a name");
  if (request->tunnel) {
    fuzz::expect(request->forwardedHead.empty(), "a tunnel with a head to pass on");
    return 0;
  }
  const auto& head = request->forwardedHead;
  fuzz::expect(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0,
               "a passed-on head without its end");
  fuzz::expect(head.find("\r\n\r\n") == head.size() - 4, "a passed-on head that ends early");
  auto lower = toLower(head);
  fuzz::expect(lower.find("\r\nproxy-connection:") == std::string::npos &&
                   lower.find("\r\nproxy-authorization:") == std::string::npos,
               "a proxy field passed on");
  return 0;
}

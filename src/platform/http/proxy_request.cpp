#include "platform/http/proxy_request.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace http = boost::beast::http;

namespace {

using Head = http::request_parser<http::empty_body>;

ProxyRefusal refusal(http::status status, std::string reason) {
  return {status, std::move(reason)};
}

std::optional<unsigned short> portNumber(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(value);
}

// "host:port" or "[v6]:port", the host a name or an address literal.
ProxyRequestRead readAuthority(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos)
    return refusal(http::status::bad_request, "CONNECT without a port");
  auto port = portNumber(target.substr(colon + 1));
  if (!port) return refusal(http::status::bad_request, "CONNECT with a bad port");
  auto host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!isIpLiteral(host) && (!isPlainHostName(host) || host.size() > 253))
    return refusal(http::status::bad_request, "CONNECT to a bad host");
  ProxyRequest request;
  request.tunnel = true;
  request.host = toLower(host);
  request.port = *port;
  return request;
}

bool forwardsMethod(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::patch:
      return true;
    default:
      return false;
  }
}

// Fields that speak to the proxy or about this hop only; the server gets none of them.
bool hopField(http::field name) {
  return name == http::field::proxy_connection || name == http::field::proxy_authorization ||
         name == http::field::connection || name == http::field::keep_alive ||
         name == http::field::te || name == http::field::upgrade;
}

ProxyRequestRead readForward(const http::request<http::empty_body>& head) {
  if (!forwardsMethod(head.method()))
    return refusal(http::status::method_not_allowed,
                   "method not forwarded: " + std::string(head.method_string()));
  std::string_view target = head.target();
  if (!startsWith(toLower(target.substr(0, 7)), "http://"))
    return refusal(http::status::bad_request, "not a plain-HTTP request in absolute form");
  auto url = Url::parse(target);
  if (!url || url->host.empty() || (!isIpLiteral(url->host) && !isPlainHostName(url->host)))
    return refusal(http::status::bad_request, "bad request URL");
  auto port = url->port.empty() ? std::optional<unsigned short>(80) : portNumber(url->port);
  if (!port) return refusal(http::status::bad_request, "bad port in the request URL");
  ProxyRequest request;
  request.host = url->host;
  request.port = *port;
  auto& out = request.forwardedHead;
  out = std::string(head.method_string()) + " " + url->target() + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& field : head) {
    if (hopField(field.name())) continue;
    hasHost = hasHost || field.name() == http::field::host;
    out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  if (!hasHost) {
    bool bracketed = url->host.find(':') != std::string::npos;
    auto host = bracketed ? "[" + url->host + "]" : url->host;
    out += "Host: " + host + (url->port.empty() ? "" : ":" + url->port) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return request;
}

}  // namespace

std::size_t proxyHeadEnd(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

ProxyRequestRead parseProxyRequest(std::string_view bytes) {
  if (bytes.size() > kProxyHeadLimit)
    return refusal(http::status::request_header_fields_too_large, "head too large");
  Head parser;
  parser.header_limit(kProxyHeadLimit);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != http::error::need_more)
    return refusal(http::status::bad_request, "malformed request: " + ec.message());
  if (!parser.is_header_done())
    return refusal(http::status::bad_request, "incomplete request head");
  const auto& head = parser.get();
  if (head.version() != 11 && head.version() != 10)
    return refusal(http::status::bad_request, "not HTTP/1.x");
  if (head.method() == http::verb::connect) return readAuthority(head.target());
  return readForward(head);
}

}  // namespace kiv

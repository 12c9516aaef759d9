#pragma once

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace kiv {

// What the browser asks of its HTTP proxy, read from the head of its request:
// a CONNECT to an authority (a TLS or WebSocket tunnel), or a plain-HTTP
// request in absolute form, which goes on to its server in origin form.
struct ProxyRequest {
  bool tunnel = false;  // CONNECT
  std::string host;     // lower case; an IPv6 address without its brackets
  unsigned short port = 0;
  // Plain HTTP only: the head the server gets, in origin form, with the proxy's
  // own fields taken out and "Connection: close", as the connection to the
  // server carries this one request.
  std::string forwardedHead;
};

// Why a request is turned away, and the status that says so.
struct ProxyRefusal {
  boost::beast::http::status status;
  std::string reason;
  // For a server that could not be reached: Chromium's name for what went
  // wrong (net::ERR_CONNECTION_REFUSED, …), which the browser behind a proxy
  // only learns as a failed tunnel.
  std::string netError;
};

using ProxyRequestRead = std::variant<ProxyRequest, ProxyRefusal>;

// A head longer than this is refused before it is read whole.
inline constexpr std::size_t kProxyHeadLimit = 16 * 1024;

// The request, or its refusal, from a head that ends with its blank line.
ProxyRequestRead parseProxyRequest(std::string_view head);

// Where the head ends (just past its blank line) in the bytes read so far, or
// nothing while it goes on.
std::size_t proxyHeadEnd(std::string_view bytes);

}  // namespace kiv

#include "platform/http/client_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "base/url.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

[[noreturn]] void failStep(const std::string& step, const boost::system::error_code& ec) {
  throw std::runtime_error(step + " failed: " + ec.message());
}

}  // namespace

asio::awaitable<std::unique_ptr<ClientTcpStream>> openClientTcpStream(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    std::chrono::steady_clock::duration timeout) {
  tcp::resolver resolver(executor);
  auto service = std::to_string(port);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(dialHost, service, kAsTuple);
  if (resolveError) failStep("lookup of " + dialHost, resolveError);

  auto stream = std::make_unique<ClientTcpStream>(executor);
  stream->expires_after(timeout);
  auto [connectError, endpoint] = co_await stream->async_connect(endpoints, kAsTuple);
  if (connectError) failStep("connect to " + dialHost, connectError);
  stream->socket().set_option(tcp::no_delay(true));
  stream->expires_never();
  co_return stream;
}

asio::awaitable<std::unique_ptr<ClientTlsStream>> openClientTlsStream(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    asio::ssl::context& tls, std::string serverName, std::chrono::steady_clock::duration timeout) {
  auto plain = co_await openClientTcpStream(executor, dialHost, port, timeout);
  auto secured = std::make_unique<ClientTlsStream>(std::move(*plain), tls);
  // Where we connect, the name we send and the name we check are kept apart:
  // the address is the bound one, SNI and verification use the URL's host.
  if (!isIpLiteral(serverName))
    SSL_set_tlsext_host_name(secured->native_handle(), serverName.c_str());
  secured->set_verify_callback(asio::ssl::host_name_verification(serverName));
  beast::get_lowest_layer(*secured).expires_after(timeout);
  auto [handshakeError] =
      co_await secured->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (handshakeError) failStep("TLS handshake with " + serverName, handshakeError);
  beast::get_lowest_layer(*secured).expires_never();
  co_return secured;
}

}  // namespace kiv

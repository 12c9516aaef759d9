/*
 * Opens client connections in stages: lookup and connect, then for the two TLS openers a handshake
 * over the connected stream. While a stage is awaited, `abort.action` holds a function that ends
 * just that stage. It refers to a local of the coroutine, so it is cleared as soon as the await
 * returns. Errors arrive as values, and failStep turns them into the exception the caller sees.
 */
#include "platform/http/client_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "base/url.hpp"
#include "platform/http/bulk_tls_stream.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Errors come back as values, so that `abort.action` is cleared before anything is thrown.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The abort's reason goes first: a cancelled step would otherwise report only that its operation
// was aborted. `ec` may hold no error when the abort alone is the cause.
[[noreturn]] void failStep(const AbortState& abort, const std::string& step,
                           const boost::system::error_code& ec) {
  if (abort.aborted()) throw std::runtime_error(abort.reason);
  throw std::runtime_error(step + " failed: " + ec.message());
}

}  // namespace

asio::awaitable<std::unique_ptr<ClientTcpStream>> openClientTcpStream(
    asio::any_io_executor executor, std::string dialHost, unsigned short port, AbortState& abort) {
  tcp::resolver resolver(executor);
  abort.action = [&resolver] { resolver.cancel(); };
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(dialHost, std::to_string(port), kAsTuple);
  abort.action = nullptr;
  // The abort is checked even without an error: it may come once the lookup has finished but
  // before this coroutine resumes, when there is nothing left to cancel.
  if (resolveError || abort.aborted()) failStep(abort, "lookup of " + dialHost, resolveError);

  auto stream = std::make_unique<ClientTcpStream>(executor);
  abort.action = [&stream] { stream->socket().close(); };
  auto [connectError, endpoint] = co_await stream->async_connect(endpoints, kAsTuple);
  abort.action = nullptr;
  if (connectError || abort.aborted()) failStep(abort, "connect to " + dialHost, connectError);
  // Small writes go out at once rather than wait for earlier data to be acknowledged.
  stream->socket().set_option(tcp::no_delay(true));
  co_return stream;
}

asio::awaitable<std::unique_ptr<ClientTlsStream>> openClientTlsStream(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    asio::ssl::context& tls, std::string serverName, AbortState& abort) {
  auto plain = co_await openClientTcpStream(executor, dialHost, port, abort);
  auto secured = std::make_unique<ClientTlsStream>(std::move(*plain), tls);
  abort.action = [&secured] { beast::get_lowest_layer(*secured).socket().close(); };
  // Where we connect, the name we send and the name we check are kept apart:
  // the address may be a bound one; SNI (names only, RFC 6066) and the certificate check use the
  // host.
  if (!isIpLiteral(serverName))
    SSL_set_tlsext_host_name(secured->native_handle(), serverName.c_str());
  // Set before the handshake, which runs it while checking the peer's certificate.
  secured->set_verify_callback(asio::ssl::host_name_verification(serverName));
  auto [handshakeError] =
      co_await secured->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  abort.action = nullptr;
  if (handshakeError || abort.aborted())
    failStep(abort, "TLS handshake with " + serverName, handshakeError);
  co_return secured;
}

asio::awaitable<std::unique_ptr<BulkTlsStream>> openClientBulkTlsStream(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    asio::ssl::context& tls, std::string serverName, AbortState& abort) {
  auto plain = co_await openClientTcpStream(executor, dialHost, port, abort);
  auto secured = std::make_unique<BulkTlsStream>(std::move(*plain), tls);
  abort.action = [&secured] { secured->next_layer().socket().close(); };
  // The handshake sets up SNI and the name check itself and returns its error as a value. It gets
  // a copy of the name, which the failure text still needs.
  auto handshakeError = co_await secured->handshake(serverName);
  abort.action = nullptr;
  if (handshakeError || abort.aborted())
    failStep(abort, "TLS handshake with " + serverName, handshakeError);
  co_return secured;
}

}  // namespace kiv

#include "platform/http/connection.hpp"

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

[[noreturn]] void failStep(const AbortState& abort, const std::string& step,
                           const boost::system::error_code& ec) {
  if (abort.aborted()) throw std::runtime_error(abort.reason);
  throw std::runtime_error(step + " failed: " + ec.message());
}

}  // namespace

Connection::Connection(std::unique_ptr<TcpStream> plain) : plain_(std::move(plain)) {}
Connection::Connection(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
Connection::~Connection() { close(); }

Connection::TcpStream& Connection::tcp() { return plain_ ? *plain_ : beast::get_lowest_layer(*tls_); }

asio::awaitable<std::unique_ptr<Connection>> Connection::open(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    asio::ssl::context* tls, std::string serverName, AbortState& abort) {
  tcp::resolver resolver(executor);
  abort.action = [&resolver] { resolver.cancel(); };
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(dialHost, std::to_string(port), kAsTuple);
  abort.action = nullptr;
  if (resolveError || abort.aborted()) failStep(abort, "lookup of " + dialHost, resolveError);

  auto stream = std::make_unique<TcpStream>(executor);
  abort.action = [&stream] { stream->socket().close(); };
  auto [connectError, endpoint] = co_await stream->async_connect(endpoints, kAsTuple);
  if (connectError || abort.aborted()) {
    abort.action = nullptr;
    failStep(abort, "connect to " + dialHost, connectError);
  }
  stream->socket().set_option(tcp::no_delay(true));
  if (!tls) {
    abort.action = nullptr;
    co_return std::unique_ptr<Connection>(new Connection(std::move(stream)));
  }

  auto secured = std::make_unique<TlsStream>(std::move(*stream), *tls);
  abort.action = [&secured] { beast::get_lowest_layer(*secured).socket().close(); };
  // The name goes to SNI only when it is a name: RFC 6066 leaves addresses out.
  if (!isIpLiteral(serverName)) SSL_set_tlsext_host_name(secured->native_handle(), serverName.c_str());
  secured->set_verify_callback(asio::ssl::host_name_verification(serverName));
  auto [handshakeError] = co_await secured->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  abort.action = nullptr;
  if (handshakeError || abort.aborted()) failStep(abort, "TLS handshake with " + serverName, handshakeError);
  co_return std::unique_ptr<Connection>(new Connection(std::move(secured)));
}

asio::awaitable<boost::system::error_code> Connection::write(Request& request) {
  if (tls_) {
    auto [ec, n] = co_await beast::http::async_write(*tls_, request, kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await beast::http::async_write(*plain_, request, kAsTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Connection::read(ResponseParser& parser) {
  if (tls_) {
    auto [ec, n] = co_await beast::http::async_read(*tls_, buffer_, parser, kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await beast::http::async_read(*plain_, buffer_, parser, kAsTuple);
  co_return ec;
}

void Connection::close() {
  if (!plain_ && !tls_) return;
  boost::system::error_code ignored;
  tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

bool Connection::isOpen() const {
  if (plain_) return plain_->socket().is_open();
  return tls_ && beast::get_lowest_layer(*tls_).socket().is_open();
}

}  // namespace kiv

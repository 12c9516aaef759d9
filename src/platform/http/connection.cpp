#include "platform/http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Connection::Connection(std::unique_ptr<TcpStream> plain) : plain_(std::move(plain)) {}
Connection::Connection(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
Connection::~Connection() {
  close();
}

Connection::TcpStream& Connection::tcp() {
  return plain_ ? *plain_ : beast::get_lowest_layer(*tls_);
}

asio::awaitable<std::unique_ptr<Connection>> Connection::open(
    asio::any_io_executor executor, std::string dialHost, unsigned short port,
    asio::ssl::context* tls, std::string serverName, AbortState& abort) {
  if (!tls) {
    auto plain = co_await openClientTcpStream(executor, std::move(dialHost), port, abort);
    co_return std::unique_ptr<Connection>(new Connection(std::move(plain)));
  }
  auto secured = co_await openClientTlsStream(executor, std::move(dialHost), port, *tls,
                                              std::move(serverName), abort);
  co_return std::unique_ptr<Connection>(new Connection(std::move(secured)));
}

namespace {

// Step by step, so that each step counts as progress. A step is counted as it
// starts, before its bytes can reach the peer: what the peer then does (or
// does not do) is measured from a moment before it, never from a later one.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> writeInSteps(
    Stream& stream, Connection::Request& request, AbortState& progress) {
  beast::http::serializer<true, beast::http::string_body> serializer{request};
  std::size_t total = 0;
  while (!serializer.is_done()) {
    progress.lastProgress = Clock::now();
    auto [ec, n] = co_await beast::http::async_write_some(stream, serializer, kAsTuple);
    total += n;
    if (ec) co_return std::pair{ec, total};
  }
  co_return std::pair{boost::system::error_code(), total};
}

template <class Stream>
asio::awaitable<boost::system::error_code> readInSteps(Stream& stream, beast::flat_buffer& buffer,
                                                       Connection::ResponseParser& parser,
                                                       AbortState& progress) {
  while (!parser.is_done()) {
    auto [ec, n] = co_await beast::http::async_read_some(stream, buffer, parser, kAsTuple);
    if (n > 0) progress.lastProgress = Clock::now();
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Connection::write(
    Request& request, AbortState& progress) {
  if (tls_) co_return co_await writeInSteps(*tls_, request, progress);
  co_return co_await writeInSteps(*plain_, request, progress);
}

asio::awaitable<boost::system::error_code> Connection::read(ResponseParser& parser,
                                                            AbortState& progress) {
  if (tls_) co_return co_await readInSteps(*tls_, buffer_, parser, progress);
  co_return co_await readInSteps(*plain_, buffer_, parser, progress);
}

void Connection::close() {
  if (!plain_ && !tls_) return;
  boost::system::error_code ignored;
  // Shuts down the socket directly, with no TLS close_notify and no waiting. Errors are dropped,
  // so closing an already closed connection does nothing.
  tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

bool Connection::readyForReuse() {
  // Bytes left in `buffer_` came after the last response and would be parsed as the start of the
  // next one.
  if (!isOpen() || buffer_.size() > 0) return false;
  if (socketQuiet()) return true;
  // A TLS 1.3 server sends its session tickets after the handshake, and on a
  // connection not read from yet they still wait in the socket: OpenSSL takes
  // them in here, without waiting for more. Anything else there (an alert,
  // stray data, the end of the stream) still means the connection is done.
  return tls_ && takeInTlsRecords() && socketQuiet();
}

bool Connection::socketQuiet() {
  char byte = 0;
  // Peeking leaves the byte in place for OpenSSL. A result of 1 means data and 0 the end of the
  // stream; only "would block" means an open, silent connection.
  auto received = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool Connection::takeInTlsRecords() {
  auto& socket = tcp().socket();
  boost::system::error_code ec;
  // Without this, read_some would wait for application data when the socket holds only TLS's own
  // messages.
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  std::size_t taken = tls_->read_some(asio::buffer(&byte, 1), ec);
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  // One byte of application data is enough to rule the connection out, as is any error but
  // would_block.
  return taken == 0 && ec == asio::error::would_block;
}

// Tells only whether this side has closed the socket; a close by the server shows up in
// socketQuiet().
bool Connection::isOpen() const {
  if (plain_) return plain_->socket().is_open();
  return tls_ && beast::get_lowest_layer(*tls_).socket().is_open();
}

}  // namespace kiv

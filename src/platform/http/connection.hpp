#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "platform/http/client_stream.hpp"

namespace kiv {

// One client connection, plain or TLS, with its read buffer.
class Connection {
 public:
  using TcpStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<TcpStream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using ResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

  // Opens a connection to `dialHost` (an address or a name for the system
  // resolver) on `port`. With TLS, `serverName` is sent as SNI (unless it is an
  // address) and is the name the certificate must match. Throws a
  // std::runtime_error naming the failed step.
  static boost::asio::awaitable<std::unique_ptr<Connection>> open(
      boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
      boost::asio::ssl::context* tls, std::string serverName, AbortState& abort);

  ~Connection();

  // The error, if any, and how many bytes of the request went out. Both tell
  // `progress` whenever bytes have moved, so that a time-out can count silence.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(
      Request& request, AbortState& progress);
  boost::asio::awaitable<boost::system::error_code> read(ResponseParser& parser,
                                                         AbortState& progress);
  void close();
  bool isOpen() const;
  // Whether a kept-alive connection can take another request: the server has
  // neither closed it nor sent anything (a TLS close alert, a 408) while idle.
  bool readyForReuse();

  Clock::time_point idleSince;

 private:
  explicit Connection(std::unique_ptr<TcpStream> plain);
  explicit Connection(std::unique_ptr<TlsStream> tls);
  TcpStream& tcp();
  // Whether nothing waits to be read in the socket.
  bool socketQuiet();
  // Lets OpenSSL take in the TLS records waiting in the socket; false if they
  // held anything but TLS's own messages, or the stream ended.
  bool takeInTlsRecords();

  std::unique_ptr<TcpStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kiv

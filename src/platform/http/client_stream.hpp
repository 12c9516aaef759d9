#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "platform/http/http_message.hpp"

namespace kiv {

class BulkTlsStream;

// Stops whatever step of an exchange is in progress (a lookup, a connect, a
// read) and remembers why, so the step's failure can be reported by that reason.
struct AbortState {
  std::string reason;
  HttpFailure kind = HttpFailure::none;
  std::function<void()> action;
  // When a byte of the exchange last moved: a receive time-out counts from here.
  Clock::time_point lastProgress = Clock::now();

  bool aborted() const { return !reason.empty(); }
  void abort(HttpFailure failure, const std::string& why) {
    if (reason.empty()) {
      reason = why;
      kind = failure;
    }
    if (action) action();
  }
};

using ClientTcpStream = boost::beast::tcp_stream;
using ClientTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A connected stream to `dialHost` (an address or a name for the system
// resolver) on `port`. `abort` stops the step in progress; its reason is then
// the error. Throws a std::runtime_error naming the failed step.
boost::asio::awaitable<std::unique_ptr<ClientTcpStream>> openClientTcpStream(
    boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
    AbortState& abort);

// As above, then TLS: `serverName` goes out as SNI (unless it is an address)
// and is the name the certificate must match.
boost::asio::awaitable<std::unique_ptr<ClientTlsStream>> openClientTlsStream(
    boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
    boost::asio::ssl::context& tls, std::string serverName, AbortState& abort);

// As above, over a stream that moves whole batches, for relays.
boost::asio::awaitable<std::unique_ptr<BulkTlsStream>> openClientBulkTlsStream(
    boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
    boost::asio::ssl::context& tls, std::string serverName, AbortState& abort);

}  // namespace kiv

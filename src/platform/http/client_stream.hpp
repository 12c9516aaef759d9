#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace kiv {

using ClientTcpStream = boost::beast::tcp_stream;
using ClientTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A connected stream to `dialHost` (an address or a name for the system
// resolver) on `port`, for protocols that take over the stream themselves,
// such as WebSocket. `timeout` bounds the connect (and the TLS handshake); the
// stream is returned with no expiry set. Throws a std::runtime_error naming the
// failed step, in the words Connection::open uses.
boost::asio::awaitable<std::unique_ptr<ClientTcpStream>> openClientTcpStream(
    boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
    std::chrono::steady_clock::duration timeout);

// As above, then TLS: `serverName` goes out as SNI (unless it is an address)
// and is the name the certificate must match.
boost::asio::awaitable<std::unique_ptr<ClientTlsStream>> openClientTlsStream(
    boost::asio::any_io_executor executor, std::string dialHost, unsigned short port,
    boost::asio::ssl::context& tls, std::string serverName,
    std::chrono::steady_clock::duration timeout);

}  // namespace kiv

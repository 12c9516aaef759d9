/*
 * Runs one copy loop per direction over the same two sockets and joins their byte counts. End of
 * input in one loop leaves the other running, while an error closes both sockets and so ends both
 * loops.
 */
#include "platform/http/tunnel_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace kiv {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values: a throw from one pump would make `&&` cancel the other and lose both
// counts.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large enough that a media segment crosses in few system calls, small enough
// that a page's dozens of tunnels hold little.
constexpr std::size_t kChunk = 64 * 1024;

// Closing aborts the other pump's pending read or write, so it ends too.
void closeBoth(tcp::socket& from, tcp::socket& to) {
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

asio::awaitable<std::uint64_t> pump(tcp::socket& from, tcp::socket& to) {
  auto chunk = std::make_unique<char[]>(kChunk);
  std::uint64_t moved = 0;
  for (;;) {
    auto [readError, got] =
        co_await from.async_read_some(asio::buffer(chunk.get(), kChunk), kAsTuple);
    if (got > 0) {
      auto [writeError, sent] =
          co_await asio::async_write(to, asio::buffer(chunk.get(), got), kAsTuple);
      // Counted before the error check, so a write that fails after 10 of 100 bytes still adds 10.
      moved += sent;
      if (writeError) {
        closeBoth(from, to);
        co_return moved;
      }
    }
    if (readError == asio::error::eof) {
      boost::system::error_code ignored;
      // Only sending ends here; the other pump still reads from `to`.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return moved;
    }
    if (readError) {
      closeBoth(from, to);
      co_return moved;
    }
  }
}

}  // namespace

asio::awaitable<TunnelBytes> relayTunnel(tcp::socket& first, tcp::socket& second) {
  auto [outbound, inbound] = co_await (pump(first, second) && pump(second, first));
  co_return TunnelBytes{outbound, inbound};
}

}  // namespace kiv

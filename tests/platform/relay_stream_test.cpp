#include "platform/http/relay_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/async.hpp"
#include "support/byte_pattern.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Relay = RelayStream<boost::beast::tcp_stream>;

// A relay stream on one end of a loopback connection, a plain socket on the other.
struct Connection {
  explicit Connection(asio::io_context& context) : peer(context) {
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    tcp::socket ours(context);
    ours.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    stream.emplace(boost::beast::tcp_stream(std::move(ours)));
  }

  tcp::socket peer;
  std::optional<Relay> stream;
};

struct Outcome {
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
};

auto record(Outcome& outcome) {
  return [&outcome](error_code ec, std::size_t bytes) { outcome = {true, ec, bytes}; };
}

class RelayStreamTest : public ::testing::Test {
 protected:
  std::string readAll(Relay& stream, std::size_t chunk) {
    std::string got;
    std::string buffer(chunk, '\0');
    for (;;) {
      Outcome read;
      stream.async_read_some(asio::buffer(buffer), record(read));
      test::runUntil(context, [&] { return read.done; });
      if (read.ec) return got;
      got.append(buffer, 0, read.bytes);
    }
  }

  asio::io_context context;
};

// Reads of any size see the stream as sent: small ones served from the read
// ahead, large ones straight from the socket.
TEST_F(RelayStreamTest, ReadsOfAnySizeGiveTheBytesAsSent) {
  for (std::size_t chunk : {1u, 700u, 1536u, 20000u}) {
    Connection connection(context);
    auto sent = test::bytePattern(100 * 1024 + 3);
    asio::write(connection.peer, asio::buffer(sent));
    connection.peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(*connection.stream, chunk), sent) << "reads of " << chunk << " bytes";
  }
}

// A reader that asks again from inside each completion, with a long run of
// bytes at hand, must not go one call deeper per read.
TEST_F(RelayStreamTest, ReadsAtHandCompletingOneInsideAnotherStayShallow) {
  Connection connection(context);
  const std::size_t size = 64 * 1024;
  asio::write(connection.peer, asio::buffer(test::bytePattern(size)));
  char byte = 0;
  std::size_t reads = 0;
  std::uintptr_t top = 0;
  std::uintptr_t deepest = 0;
  std::function<void(error_code, std::size_t)> next = [&](error_code ec, std::size_t) {
    char here = 0;
    auto at = reinterpret_cast<std::uintptr_t>(&here);
    if (top == 0) top = at;
    deepest = std::max(deepest, top > at ? top - at : 0);
    if (ec || ++reads == size) return;
    connection.stream->async_read_some(asio::buffer(&byte, 1), next);
  };
  connection.stream->async_read_some(asio::buffer(&byte, 1), next);
  test::runUntil(context, [&] { return reads == size; });
  EXPECT_LT(deepest, 256u * 1024) << "bytes of stack under one read's completion";
}

// While the side they come from still has input at hand, writes wait in memory;
// once its next read waits for the network, they go out.
TEST_F(RelayStreamTest, WritesGatherWhileTheirSourceIsBusyAndGoOutWhenItWaits) {
  Connection from(context), to(context);
  from.stream->pairWith(to.stream->side());
  to.stream->pairWith(from.stream->side());
  asio::write(from.peer, asio::buffer(std::string("ping")));

  std::string buffer(1536, '\0');
  Outcome read;
  from.stream->async_read_some(asio::buffer(buffer), record(read));
  test::runUntil(context, [&] { return read.done; });
  Outcome written;
  to.stream->async_write_some(asio::buffer(std::string("pong")), record(written));
  test::runUntilIdle(context);
  ASSERT_TRUE(written.done);
  EXPECT_FALSE(written.ec);
  EXPECT_EQ(to.peer.available(), 0u) << "sent while its source was still busy";

  Outcome next;
  from.stream->async_read_some(asio::buffer(buffer), record(next));
  test::runUntil(context, [&] { return to.peer.available() == 4; });
  EXPECT_FALSE(next.done);

  // With its source waiting, a write goes out at once.
  to.stream->async_write_some(asio::buffer(std::string("again")), record(written));
  test::runUntil(context, [&] { return to.peer.available() == 9; });
  std::string arrived(9, '\0');
  asio::read(to.peer, asio::buffer(arrived));
  EXPECT_EQ(arrived, "pongagain");
}

// A reader that takes nothing holds the writer back once a batch is waiting,
// and everything written arrives in order once it reads.
TEST_F(RelayStreamTest, AReaderThatTakesNothingHoldsTheWriterBackAndLosesNothing) {
  Connection to(context);
  std::string sent;
  Outcome written{true};
  for (int i = 0; written.done && i < 20000; ++i) {
    auto piece = test::bytePattern(1000 + i % 7);
    sent += piece;
    written = {};
    to.stream->async_write_some(asio::buffer(piece), record(written));
    test::runUntilIdle(context);
    if (!written.done) test::runFor(context, std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(written.done) << "20 MB taken without the reader reading";

  std::string arrived(sent.size(), '\0');
  std::thread reader([&] { asio::read(to.peer, asio::buffer(arrived)); });
  test::runUntil(context, [&] { return written.done; });
  reader.join();
  EXPECT_FALSE(written.ec);
  EXPECT_TRUE(arrived == sent);
}

// Once a send has failed, every later write fails instead of vanishing.
TEST_F(RelayStreamTest, AFailedSendFailsEveryWriteAfterIt) {
  Connection to(context);
  to.peer.set_option(asio::socket_base::linger(true, 0));
  to.peer.close();  // resets the connection
  Outcome written;
  int writes = 0;
  do {
    written = {};
    to.stream->async_write_some(asio::buffer(test::bytePattern(100)), record(written));
    test::runUntil(context, [&] { return written.done; });
    test::runUntilIdle(context);
  } while (!written.ec && ++writes < 100);
  ASSERT_TRUE(written.ec) << "every write reported success";
  Outcome later;
  to.stream->async_write_some(asio::buffer(test::bytePattern(100)), record(later));
  test::runUntil(context, [&] { return later.done; });
  EXPECT_EQ(later.ec, written.ec);
  EXPECT_EQ(later.bytes, 0u);
}

}  // namespace
}  // namespace kiv

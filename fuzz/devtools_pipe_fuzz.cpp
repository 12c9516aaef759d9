// What Chromium writes on its DevTools pipe, cut into pieces at places the
// input chooses (its first byte seeds them), read by the real connection while
// two calls wait for their answers and handlers listen for events.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "platform/cdp/cdp_connection.hpp"

namespace {
using namespace kiv;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int ends[2];
    fuzz::expect(::pipe2(ends, O_CLOEXEC) == 0, "no pipe");
    readEnd = ends[0];
    writeEnd = ends[1];
  }
};

// Every call ends, and a failed one fails as a protocol error.
struct Calls {
  int waiting = 0;
  void start(boost::asio::io_context& io, CdpConnection& connection) {
    ++waiting;
    boost::asio::co_spawn(io, connection.call("Runtime.evaluate", Json{{"expression", "1"}}),
                          [this](std::exception_ptr error, Json) {
                            --waiting;
                            if (!error) return;
                            try {
                              std::rethrow_exception(error);
                            } catch (const CdpError&) {
                            } catch (const std::exception& e) {
                              std::fprintf(stderr, "call failed with: %s\n", e.what());
                              fuzz::fail("a call failed with something else than a CdpError");
                            }
                          });
  }
};

void listen(CdpConnection& connection, int& events) {
  auto count = [&events](const Json&, const std::string&) { ++events; };
  connection.on("Target.attachedToTarget", count);
  connection.on("Runtime.bindingCalled", count);
  // A one-shot handler leaves while the event is being handed out.
  auto once = std::make_shared<int>();
  *once = connection.on(
      "Page.loadEventFired",
      [&connection, once](const Json&, const std::string&) { connection.off(*once); });
  connection.on("Page.loadEventFired", count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  Pipe fromChromium, toChromium;
  auto connection =
      CdpConnection::open(io.get_executor(), toChromium.writeEnd, fromChromium.readEnd);
  int events = 0;
  listen(*connection, events);
  Calls calls;
  calls.start(io, *connection);
  calls.start(io, *connection);
  io.poll();

  auto input = fuzz::textOf(data + 1, size - 1);
  unsigned seed = data[0];
  for (std::size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    auto piece = std::min<std::size_t>(1 + (seed >> 16) % 64, input.size() - at);
    fuzz::expect(
        ::write(fromChromium.writeEnd, input.data() + at, piece) == static_cast<ssize_t>(piece),
        "short write into the pipe");
    at += piece;
    while (io.poll() > 0) {
    }
  }
  ::close(fromChromium.writeEnd);
  while (io.poll() > 0) {
  }
  fuzz::expect(!connection->isOpen(), "the reader stopped before the pipe's end");
  fuzz::expect(calls.waiting == 0, "a call still waits after the pipe's end");
  connection.reset();
  ::close(toChromium.readEnd);
  return 0;
}

// The loopback WebSocket proxy with real sockets: a Beast client plays the
// page, the test world's site (real TLS, reached only through its binding)
// plays the chat server.
#include "alidns/kiv_ws_proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "alidns/dns_service.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "site_websocket.hpp"
#include "support/log_capture.hpp"
#include "support/sanitizers.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using test::runSync;
// Awaiting with this token yields the error code as the first tuple element. Plain `use_awaitable`
// throws instead, so this one is used where a failed operation is an outcome the caller looks at.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using PageSocket = websocket::stream<beast::tcp_stream>;
using Cookies = std::vector<std::pair<std::string, std::string>>;

// Serves in two roles: the Origin a page presents by default, and the Origin the tests expect
// upstream even when the target is another host.
const std::string kSiteOrigin = "https://www.kivsite.test";

// The web view's cookie store as the proxy sees it: cookies per URL, and the URLs asked for.
class FakeCookieStore : public WebViewCookieSource {
 public:
  asio::awaitable<Cookies> cookiesFor(const std::string& url) override {
    asked.push_back(url);
    if (url == failing) throw std::runtime_error("cookie store failed");
    auto found = cookies.find(url);
    co_return found == cookies.end() ? Cookies{} : found->second;
  }

  std::map<std::string, Cookies> cookies;
  std::vector<std::string> asked;
  // The one URL whose lookup throws, so that a test can fail one host's cookies while another
  // host's are still found.
  std::string failing;
};

// Outcome of an upgrade attempt. `socket` stays null unless the handshake succeeded, so check it
// or `status` before dereferencing.
struct PageHandshake {
  unsigned status = 0;
  std::unique_ptr<PageSocket> socket;
};

// Outcome of one read. A closed or broken connection arrives in `error` and not as an exception,
// which lets a test check how a tunnel ended.
struct PageMessage {
  boost::system::error_code error;
  std::string data;
  bool binary = false;
};

// The proxy URL's path and query as the page patch writes it; without a token when none is given.
std::string proxyTarget(const std::string& url,
                        std::optional<std::string> token = kivWsProxyToken()) {
  // Encoding keeps the target's own `&` and `%` from being read as part of the proxy's query.
  // Without it, a target ending in `?room=7&n=a%20b` would lose everything from its `&` on to a
  // separate parameter.
  auto target = "/kiv-ws?target=" + encodeUriComponent(url);
  // An empty token still writes `&token=`, which is a different request from one that has no token
  // parameter. The admission test uses both forms.
  if (token) target += "&token=" + *token;
  return target;
}

// Connects to the proxy and attempts the WebSocket upgrade the way a page would. Strings are taken
// by value because an Asio coroutine starts suspended, and references to a caller's temporaries
// could dangle by the time it runs.
asio::awaitable<PageHandshake> openPage(unsigned short port, std::string target,
                                        std::optional<std::string> origin) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_unique<PageSocket>(executor);
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
  co_await beast::get_lowest_layer(*socket).async_connect(proxy, asio::use_awaitable);
  // Beast runs the decorator on the upgrade request before sending it, which is how the Origin
  // header gets in. Without an origin the header is left out altogether, not sent empty.
  auto decorate = [origin](websocket::request_type& request) {
    if (origin) request.set(http::field::origin, *origin);
  };
  socket->set_option(websocket::stream_base::decorator(decorate));
  websocket::response_type response;
  std::string host = "127.0.0.1:" + std::to_string(port);
  // A declined upgrade comes back as an error code with `response` still filled in, so refusals
  // such as 403 or 502 can be read from the status below.
  auto [ec] = co_await socket->async_handshake(response, host, target, kAsTuple);
  PageHandshake result{response.result_int(), nullptr};
  if (!ec) result.socket = std::move(socket);
  co_return result;
}

// Sends a request with no upgrade headers, so the proxy sees ordinary HTTP. The status is returned
// whatever it is; transport errors throw.
asio::awaitable<unsigned> plainGet(unsigned short port, std::string target,
                                   std::optional<std::string> origin) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
  co_await stream.async_connect(proxy, asio::use_awaitable);
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (origin) request.set(http::field::origin, *origin);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response.result_int();
}

// Tells whether something is listening on the port. A refused connection gives false instead of
// throwing, and the probing socket closes when the coroutine ends.
asio::awaitable<bool> canConnect(unsigned short port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(proxy, kAsTuple);
  co_return !ec;
}

// `data` is a by-value parameter so that it lives in the coroutine frame until the write
// completes; `asio::buffer` merely points at it.
asio::awaitable<void> send(PageSocket& socket, std::string data, bool binary) {
  socket.binary(binary);
  auto bytes = asio::buffer(data);
  co_await socket.async_write(bytes, asio::use_awaitable);
}

// Reads one whole message, however many frames carried it. Tests that care about frame boundaries
// therefore use FrameReader on the layer below.
asio::awaitable<PageMessage> receive(PageSocket& socket) {
  beast::flat_buffer buffer;
  auto [ec, size] = co_await socket.async_read(buffer, kAsTuple);
  co_return PageMessage{ec, beast::buffers_to_string(buffer.data()), socket.got_binary()};
}

// Beast sends the close frame and then waits for the peer's, discarding messages that arrive in
// between. Read whatever a test still needs before calling this.
asio::awaitable<void> closeNormally(PageSocket& socket) {
  websocket::close_reason normal(websocket::close_code::normal);
  co_await socket.async_close(normal, asio::use_awaitable);
}

// A chat server without TLS: records each handshake request as it arrived,
// then echoes messages until the peer closes.
asio::awaitable<void> servePlainSession(tcp::socket socket,
                                        std::shared_ptr<std::vector<std::string>> handshakes) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // Reading the upgrade request as plain HTTP first makes its text available for recording; the
  // parsed request is then handed to `async_accept`, which would otherwise read it from the stream
  // itself.
  auto [readError, size] = co_await http::async_read(stream, buffer, request, kAsTuple);
  if (readError) co_return;
  std::ostringstream text;
  text << request;
  // Recorded before the accept, so the request is in the list by the time the client learns that
  // its handshake succeeded.
  handshakes->push_back(text.str());
  websocket::stream<beast::tcp_stream> chat(std::move(stream));
  auto [acceptError] = co_await chat.async_accept(request, kAsTuple);
  if (acceptError) co_return;
  for (;;) {
    beast::flat_buffer message;
    auto [ec, length] = co_await chat.async_read(message, kAsTuple);
    if (ec) co_return;
    // The outgoing type is a setting of the stream, not of a message, so it is set again for each
    // echo to match what was just received.
    chat.text(chat.got_text());
    co_await chat.async_write(message.data(), kAsTuple);
  }
}

// Gives each connection a coroutine of its own, so that an open session does not hold up the next
// accept. The loop ends at the first accept error, and the shared pointers keep the acceptor and
// the list alive for as long as a coroutine uses them.
asio::awaitable<void> servePlainChat(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<std::vector<std::string>> handshakes) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), servePlainSession(std::move(socket), handshakes),
                   asio::detached);
  }
}

// The values are the four-bit opcodes as they appear on the wire. `encodeFrame` and FrameReader
// cast straight between the two, so the numbers must not change.
enum class Opcode { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One WebSocket frame as it goes on the wire (RFC 6455, section 5.2).
struct Frame {
  // Marks the last frame of a message. The defaults describe a complete, empty text message.
  bool fin = true;
  Opcode opcode = Opcode::text;
  std::string payload;
};

// A client masks what it sends; a server does not.
std::string encodeFrame(const Frame& frame, bool masked) {
  std::string wire;
  // The first byte holds the fin bit on top and the opcode in the low four bits: a final text
  // frame gives 0x80 | 1 = 0x81, a first binary frame with more to follow gives 0x02.
  wire += static_cast<char>((frame.fin ? 0x80 : 0) | static_cast<int>(frame.opcode));
  auto size = frame.payload.size();
  char maskBit = masked ? static_cast<char>(0x80) : 0;
  // Lengths below 126 fit into the second byte itself. 126 there announces a two-byte length and
  // 127 an eight-byte one, both with the high byte first. So 4097 is written as 126, 0x10, 0x01,
  // and 65536 is the first size to need the eight-byte form.
  if (size < 126) {
    wire += static_cast<char>(maskBit | static_cast<char>(size));
  } else if (size <= 0xffff) {
    wire += static_cast<char>(maskBit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
  } else {
    wire += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
  }
  // Any key works, since it travels in the frame and the receiver takes it from there. A fixed one
  // makes the bytes on the wire the same in every run.
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) wire.append(key, 4);
  // Byte i is XORed with key byte i mod 4. Applying the same step again restores the payload,
  // which is what FrameReader does. The header itself is not masked.
  for (std::size_t i = 0; i < size; ++i)
    wire += masked ? static_cast<char>(frame.payload[i] ^ key[i % 4]) : frame.payload[i];
  return wire;
}

// Reads raw frames off a stream whose WebSocket handshake is done.
class FrameReader {
 public:
  // The stream must outlive the reader. Use one reader per stream for as long as frames are
  // expected: bytes read beyond the current frame wait in its buffer, and a second reader would
  // not see them.
  explicit FrameReader(beast::tcp_stream& stream) : stream_(stream) {}

  // Buffers the frame in stages, since each part tells how much follows: two fixed bytes, an
  // extended length, a mask key, the payload. Nothing is consumed until the end, so `at` counts
  // from the frame's first byte throughout. Throws if the stream ends or fails before the frame is
  // whole.
  asio::awaitable<Frame> next() {
    co_await fill(2);
    auto head = bytes(0, 2);
    Frame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = static_cast<Opcode>(head[0] & 0x0f);
    bool masked = (head[1] & 0x80) != 0;
    std::uint64_t size = head[1] & 0x7f;
    std::size_t at = 2;
    int extended = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extended > 0) {
      co_await fill(at + extended);
      auto length = bytes(at, extended);
      // The 126 or 127 read above was a marker, not a length, so counting starts afresh: bytes
      // 0x10, 0x01 give (16 << 8) | 1 = 4097. The cast to unsigned char keeps bytes of 0x80 and up
      // from being sign-extended.
      size = 0;
      for (auto byte : length) size = (size << 8) | static_cast<unsigned char>(byte);
      at += extended;
    }
    std::string key;
    if (masked) {
      co_await fill(at + 4);
      key = bytes(at, 4);
      at += 4;
    }
    co_await fill(at + size);
    frame.payload = bytes(at, size);
    if (masked) {
      // Frames are handed out unmasked, so tests can compare payloads directly whichever side sent
      // them.
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
    }
    // Drops just this frame; the start of a following one may already be in the buffer and must
    // stay for the next call.
    buffer_.consume(at + size);
    co_return frame;
  }

 private:
  // Reads until at least `wanted` bytes are buffered, counted from the start of the current frame
  // and not from the last read. Returns without touching the socket if they are already there.
  asio::awaitable<void> fill(std::size_t wanted) {
    while (buffer_.size() < wanted) {
      // Asking for at least 64 KB of room lets one read take in many small frames. What goes
      // beyond `wanted` is kept for later calls.
      auto room = buffer_.prepare(std::max<std::size_t>(wanted - buffer_.size(), 64 * 1024));
      auto [ec, got] = co_await stream_.async_read_some(room, kAsTuple);
      if (ec) throw boost::system::system_error(ec);
      buffer_.commit(got);
    }
  }

  // The range must have been buffered by `fill` before. It returns a copy because a later `fill`
  // may move the buffer's storage and would leave a view dangling.
  std::string bytes(std::size_t from, std::size_t count) const {
    auto all = static_cast<const char*>(buffer_.data().data());
    return std::string(all + from, count);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer buffer_;
};

// Writes bytes below the WebSocket layer, so a test controls frame boundaries and can send frames
// that Beast itself would not produce. `wire` is by value to last until the write is done.
asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string wire) {
  co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
}

// Payload pieces of about equal size, `count` of them (one for an empty payload).
std::vector<std::string> pieces(const std::string& payload, std::size_t count) {
  // Division rounded up, and at least 1; `count` must not be zero. For 4097 bytes in 3 parts,
  // (4097 + 2) / 3 = 1366, which gives parts of 1366, 1366 and 1365 bytes.
  std::size_t piece = std::max<std::size_t>(1, (payload.size() + count - 1) / count);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < count; ++i) {
    // Clamping the start to the size keeps `substr` from throwing once the payload has run out;
    // the remaining parts are then empty. One byte in 3 parts gives that byte and two empty
    // strings, so callers can index all `count` parts.
    auto from = std::min(i * piece, payload.size());
    parts.push_back(payload.substr(from, std::min(piece, payload.size() - from)));
  }
  return parts;
}

// A message on the wire as `count` frames: the first of its kind, the rest continuations.
std::string encodeMessage(const std::string& payload, Opcode kind, std::size_t count, bool masked) {
  // With a count of 3 the frames are the kind without fin, a continuation without fin, and a
  // continuation with fin. With a count of 1 the first frame is also the last, so it carries both
  // the kind and fin.
  std::string wire;
  auto parts = pieces(payload, count);
  for (std::size_t i = 0; i < parts.size(); ++i)
    wire += encodeFrame({i + 1 == parts.size(), i == 0 ? kind : Opcode::cont, parts[i]}, masked);
  return wire;
}

// The upgrade answer for `request`, as a server writes it.
std::string switchingProtocols(const http::request<http::string_body>& request) {
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

// A chat server that speaks raw frames after the upgrade: it records every frame
// that reaches it and answers each message with the same payload, split into as
// many frames as the handshake's "split" parameter asks (default 1). With
// "greet=1" it writes its answer to the upgrade, a text frame, a ping and a binary
// frame in one piece, as a server may that greets at once.
struct FrameEchoServer {
  // Null until the fixture's `rawEchoUrl` first starts the server.
  std::shared_ptr<tcp::acceptor> acceptor;
  // One list for all connections, in order of arrival, with control frames included. A test that
  // opens several tunnels has to clear it in between.
  std::shared_ptr<std::vector<Frame>> received = std::make_shared<std::vector<Frame>>();

  // Static, with everything it needs passed by value, so a running session holds no pointer to the
  // FrameEchoServer and does not depend on its lifetime.
  static asio::awaitable<void> serve(tcp::socket socket,
                                     std::shared_ptr<std::vector<Frame>> received) {
    beast::tcp_stream raw(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [readError, size] = co_await http::async_read(raw, buffer, request, kAsTuple);
    if (readError) co_return;
    // The request line holds just path and query, so a made-up scheme and host are put in front to
    // form something Url can parse.
    auto url = Url::parse("ws://x" + std::string(request.target()));
    std::size_t split = 1;
    bool greet = false;
    for (auto& [name, value] : url->queryParams()) {
      if (name == "split") split = std::stoul(value);
      if (name == "greet") greet = value == "1";
    }
    auto answer = switchingProtocols(request);
    // The frames are appended to the upgrade answer and go out in the same write, so whoever reads
    // the answer may pick up frame bytes along with it and must not lose them.
    if (greet) {
      answer += encodeFrame({true, Opcode::text, "hello"}, false) +
                encodeFrame({true, Opcode::ping, "are you there"}, false) +
                encodeFrame({true, Opcode::binary, std::string("\0\1", 2)}, false);
    }
    co_await writeRaw(raw, std::move(answer));
    // The reader starts with an empty buffer of its own. That works because a client holds its
    // first frame back until it has the upgrade answer, so the HTTP read above leaves nothing
    // behind.
    FrameReader reader(raw);
    std::string message;
    Opcode kind = Opcode::text;
    // FrameReader reports a lost connection by throwing. For this server that is an ordinary way
    // for a session to end, so the handler below does nothing.
    try {
      for (;;) {
        auto frame = co_await reader.next();
        // Recorded before the frame is acted on, so pongs and closes are in the list too, and a
        // message's last frame is there before its echo is sent.
        received->push_back(frame);
        if (frame.opcode == Opcode::close) {
          // Made before the co_await: GCC 12 destroys a braced temporary there twice.
          auto closing = encodeFrame({true, Opcode::close, ""}, false);
          co_await writeRaw(raw, std::move(closing));
          co_return;
        }
        if (frame.opcode == Opcode::pong) continue;
        // Continuation frames do not name a type, so the kind is remembered from the message's
        // first frame: binary, cont, cont is answered as binary.
        if (frame.opcode != Opcode::cont) kind = frame.opcode;
        message += frame.payload;
        if (!frame.fin) continue;
        // Answers once the message is complete. The split is the one asked for in the URL and does
        // not depend on how many frames the message arrived in.
        co_await writeRaw(raw, encodeMessage(message, kind, split, false));
        message.clear();
      }
    } catch (const boost::system::system_error&) {
    }
  }

  static asio::awaitable<void> listen(std::shared_ptr<tcp::acceptor> acceptor,
                                      std::shared_ptr<std::vector<Frame>> received) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), received), asio::detached);
    }
  }
};

// The descriptor of this process's TCP socket that joins `local` to `peer`, or -1.
int socketJoining(const tcp::endpoint& local, const tcp::endpoint& peer) {
  // Linux lists a process's open descriptors here, each entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    tcp::endpoint self, other;
    socklen_t selfSize = self.capacity(), otherSize = other.capacity();
    // Descriptors that are not sockets fail this call, and listening sockets fail the next one for
    // want of a peer. Both are skipped.
    if (::getsockname(fd, self.data(), &selfSize) != 0) continue;
    if (::getpeername(fd, other.data(), &otherSize) != 0) continue;
    // The calls report how long the address really is. The endpoints must be told before they are
    // compared.
    self.resize(selfSize);
    other.resize(otherSize);
    if (self == local && other == peer) return fd;
  }
  return -1;
}

// Fills the process's descriptor table, as a process at its limit has it,
// until it goes out of scope.
class DescriptorExhaustion {
 public:
  // Lowers the soft limit and then opens descriptors until none is left. Whatever a test needs a
  // descriptor for, such as a waiting client socket, has to be created before this object.
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free number, so that a small limit leaves only a few to fill.
    int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit lowered = saved_;
    // The limit bounds descriptor numbers, not how many are open. If the lowest free number is 20,
    // the limit becomes 36 and at most the 16 numbers 20 to 35 are left to fill. The hard limit
    // stays as it was, so the old soft limit can be restored.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_max, lowest + 16);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
    // Confirms that the loop stopped because the process reached its own limit and not for some
    // other failure.
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorExhaustion() {
    // Closes the fillers that are still held, then puts the old limit back, so later tests start
    // with the table they had.
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // What `read` gives with one descriptor lent back for it (reading the log takes one).
  template <class Read>
  auto withOneFree(Read read) {
    ::close(held_.back());
    // Taken off the list before `read` runs, so that the destructor cannot close a number that may
    // by then belong to something else.
    held_.pop_back();
    auto result = read();
    // Takes the slot again before returning. `read` is called directly without running the event
    // loop, so the proxy's accept cannot get hold of the free descriptor in the meantime.
    held_.push_back(::open("/dev/null", O_RDONLY));
    return result;
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Runs the proxy inside the test process, on the same `context` as the page and the raw chat
// servers. Nothing on it moves unless the test drives that context, which is why conditions are
// awaited with `runUntil` and not with sleeps.
class KivWsProxyTest : public test::SiteFixture {
 protected:
  // The proxy is up before each test body runs, so tests dereference `proxy.port` without a check
  // until they stop the proxy themselves.
  KivWsProxyTest() { runSync(context, proxy.ensureStarted()); }

  // Uses the run's token and, by default, the site's origin. A refusal seen through this helper
  // therefore concerns the target and not the admission check.
  PageHandshake open(const std::string& url, std::optional<std::string> origin = kSiteOrigin) {
    return runSync(context, openPage(*proxy.port, proxyTarget(url), std::move(origin)));
  }

  // Opens a tunnel to the echo endpoint and checks that a text message comes back.
  std::unique_ptr<PageSocket> openEcho(const std::string& url) {
    auto page = open(url);
    EXPECT_EQ(page.status, 101u) << url;
    // EXPECT_EQ lets the test go on after a mismatch, so a missing socket has to stop it here,
    // before the dereference below.
    if (!page.socket) throw std::runtime_error("no tunnel to " + url);
    runSync(context, send(*page.socket, "ping", false));
    auto echo = runSync(context, receive(*page.socket));
    EXPECT_EQ(echo.data, "ping") << url;
    // The explicit move is needed because `socket` is a member of a local object, and members are
    // not moved implicitly on return.
    return std::move(page.socket);
  }

  // Compares path and query exactly. Tests give each connection its own query, such as `?k=1`, so
  // that one case's requests are not counted for another.
  std::vector<testworld::SeenRequest> seenFor(const std::string& target) const {
    std::vector<testworld::SeenRequest> found;
    for (const auto& seen : world.site().seenRequests()) {
      if (seen.target == target) found.push_back(seen);
    }
    return found;
  }

  // A raw-frame chat server on the site's address, started on first use.
  std::string rawEchoUrl() {
    // Port 0 lets the system pick a free port. Later calls reuse the same server, so its
    // `received` list carries over between tunnels of one test.
    if (!echo.acceptor) {
      echo.acceptor = std::make_shared<tcp::acceptor>(
          context, tcp::endpoint(asio::ip::make_address(world.siteAddress()), 0));
      asio::co_spawn(context, FrameEchoServer::listen(echo.acceptor, echo.received),
                     asio::detached);
    }
    return "ws://www.kivsite.test:" + std::to_string(echo.acceptor->local_endpoint().port()) +
           "/im-api/ws";
  }

  bool serverNoted(const std::string& line) const {
    auto notes = world.site().notes();
    return std::find(notes.begin(), notes.end(), line) != notes.end();
  }

  // Declared before the proxy and therefore destroyed after it, so lines the proxy writes up to
  // its end still have somewhere to go.
  test::LogCapture log;
  FrameEchoServer echo;
  std::shared_ptr<FakeCookieStore> store = std::make_shared<FakeCookieStore>();
  // The proxy gets a function and not the store itself; it reads the fixture's `store` at each
  // call. As the last member, the proxy is destroyed before the store that the function refers to.
  KivWsProxy proxy{context.get_executor(), dns,
                   [this] { return std::static_pointer_cast<WebViewCookieSource>(store); }};
};

TEST_F(KivWsProxyTest, AnswersWhatIsNoTunnelRequestWith404Or400WithoutLogging) {
  const std::string echo = "wss://www.kivsite.test/im-api/ws";
  // Target, token and origin are all good here, so the missing upgrade alone accounts for the 404.
  EXPECT_EQ(runSync(context, plainGet(*proxy.port, proxyTarget(echo), kSiteOrigin)), 404u);
  const auto token = "token=" + kivWsProxyToken();
  // Each case carries the valid token and is sent with the site's origin, so the 400 can be put
  // down to the target: left out, empty, or under another name.
  const std::pair<std::string, unsigned> upgrades[] = {{"/kiv-ws?" + token, 400u},
                                                       {"/kiv-ws?target=&" + token, 400u},
                                                       {"/kiv-ws?other=1&" + token, 400u}};
  for (const auto& [target, status] : upgrades) {
    EXPECT_EQ(runSync(context, openPage(*proxy.port, target, kSiteOrigin)).status, status)
        << target;
  }
  EXPECT_FALSE(log.has("[kiv-ws] tunnel"));
  EXPECT_TRUE(seenFor("/im-api/ws").empty());
}

TEST_F(KivWsProxyTest, AdmitsOnlyRequestsWithTheRunsTokenAndTheSitesOriginAndLogsEachRefusalOnce) {
  const auto token = kivWsProxyToken();
  // The cases below depend on this shape: one changes the first digit, another cuts the token to
  // 31 characters.
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  std::string wrongToken = token;
  // Swaps in another hex digit, so length and alphabet stay right and the value alone is wrong.
  wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> origin;
    std::string reason;  // after "[kiv-ws] refused: "; empty: admitted
  };
  // Two cases look alike but test separate rules. `evilwww.kivsite.test` ends in the site's name
  // without a dot before it, so a bare suffix comparison would let it in. The last case fails both
  // checks and expects the token's reason, which pins the order: token before origin.
  const Case cases[] = {
      {"our page", token, kSiteOrigin, ""},
      {"our page on a subdomain", token, "https://m.www.kivsite.test", ""},
      {"no origin", token, std::nullopt, "no Origin header"},
      {"another site", token, "https://elsewhere.example", "origin not admitted"},
      {"a look-alike site", token, "https://evilwww.kivsite.test", "origin not admitted"},
      {"missing token", std::nullopt, kSiteOrigin, "missing token"},
      {"empty token", "", kSiteOrigin, "missing token"},
      {"wrong token", wrongToken, kSiteOrigin, "wrong token"},
      {"shorter token", token.substr(0, 31), kSiteOrigin, "wrong token"},
      {"wrong token, no origin", wrongToken, std::nullopt, "wrong token"},
  };
  int caseNumber = 0;
  for (const auto& c : cases) {
    // A number of its own for each case lets `seenFor` count just the handshakes that this case
    // sent upstream.
    auto url = "wss://www.kivsite.test/im-api/ws?gate=" + std::to_string(++caseNumber);
    auto upstreamTarget = Url::parse(url)->target();
    // Refused cases compare the total, not the requests for their target, so a request that went
    // upstream under any other target would be noticed too.
    auto seenBefore = world.site().seenRequests().size();
    // Twice: a refusal is answered every time but logged only the first time for its reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto page = runSync(context, openPage(*proxy.port, proxyTarget(url, c.token), c.origin));
      if (c.reason.empty()) {
        ASSERT_EQ(page.status, 101u) << c.what;
        runSync(context, send(*page.socket, "ping", false));
        EXPECT_EQ(runSync(context, receive(*page.socket)).data, "ping") << c.what;
        runSync(context, closeNormally(*page.socket));
      } else {
        EXPECT_EQ(page.status, 403u) << c.what;
      }
    }
    if (c.reason.empty()) {
      EXPECT_EQ(seenFor(upstreamTarget).size(), 2u) << c.what;
    } else {
      EXPECT_EQ(world.site().seenRequests().size(), seenBefore) << c.what << ": nothing upstream";
      // Still 1 when an earlier case has already hit the same reason: the empty token adds no line
      // to that of the missing one, and the look-alike origin none to that of `elsewhere.example`.
      EXPECT_EQ(log.count("[kiv-ws] refused: " + c.reason), 1) << c.what << "\n" << log.text();
    }
  }
  // Each reason is said once, the first time, with what is needed to look into it.
  const char* lines[] = {"missing token", "wrong token", "no Origin header",
                         "origin not admitted: https://elsewhere.example"};
  for (const std::string line : lines) {
    EXPECT_TRUE(log.has("[kiv-ws] refused: " + line +
                        "; further refusals for this reason are not logged\n"))
        << line;
  }
  // Eight refused cases at two attempts each make 16 refusals, yet four lines.
  EXPECT_EQ(log.count("[kiv-ws] refused: "), 4) << "one line per reason\n" << log.text();
  EXPECT_FALSE(log.has(token)) << "the token never reaches the log";
  EXPECT_FALSE(log.has("tunnel failed")) << "refusals come before any tunnel";
}

TEST_F(KivWsProxyTest, RefusesTargetsOutsideTheSiteWith502AndLogsWhy) {
  struct Case {
    std::string target;
    std::string logged;  // after "[kiv-ws] tunnel failed <target>: "
    bool reachesSite;
  };
  const Case cases[] = {
      {"https://www.kivsite.test/im-api/ws?c=1",
       "not a websocket url: https://www.kivsite.test/im-api/ws?c=1", false},
      {"wss://elsewhere.example/im-api/ws?c=2", "target host not admitted: elsewhere.example",
       false},
      {"wss://evilwww.kivsite.test/im-api/ws?c=3", "target host not admitted: evilwww.kivsite.test",
       false},
      {"wss://www.kivsite.test/im-api/none?c=4",
       "WebSocket handshake with wss://www.kivsite.test/im-api/none?c=4 refused: status 404", true},
      // A bound host's subdomain is admitted and dialled at the bound address,
      // but the certificate must name the URL's host, and the site's does not.
      {"wss://chat.bound.example/im-api/ws?c=5", "TLS handshake with chat.bound.example failed",
       false},
  };
  dns->hostIpBinding.set("bound.example", world.siteAddress());
  for (const auto& c : cases) {
    auto page = open(c.target);
    // These requests pass the admission check, so they fail while the tunnel is being set up and
    // get 502, not the 403 of a refused page.
    EXPECT_EQ(page.status, 502u) << c.target;
    EXPECT_TRUE(log.has("[kiv-ws] tunnel failed " + c.target + ": " + c.logged)) << c.target << "\n"
                                                                                 << log.text();
    // The 404 case alone gets as far as an HTTP request. The others stop earlier: at the scheme,
    // at the host check, or in the TLS handshake before any request is sent.
    EXPECT_EQ(seenFor(Url::parse(c.target)->target()).size(), c.reachesSite ? 1u : 0u) << c.target;
  }
  EXPECT_FALSE(log.has("[kiv-ws] tunnel open"));
}

TEST_F(KivWsProxyTest, RelaysTextAsTextAndBinaryAsBinaryToTheBoundAddress) {
  auto page = openEcho("wss://www.kivsite.test/im-api/ws?room=7&n=a%20b");
  // The explicit length is needed because the data starts with a NUL. The 0xff byte is not valid
  // UTF-8, so this payload could not pass as text.
  const std::string binary("\x00\x01\xff text", 8);
  runSync(context, send(*page, binary, true));
  auto binaryEcho = runSync(context, receive(*page));
  EXPECT_EQ(binaryEcho.data, binary);
  EXPECT_TRUE(binaryEcho.binary);
  // Text after binary on the same tunnel shows that the type is taken from each message and does
  // not stick from the one before.
  runSync(context, send(*page, "{\"t\":1}", false));
  auto textEcho = runSync(context, receive(*page));
  EXPECT_EQ(textEcho.data, "{\"t\":1}");
  EXPECT_FALSE(textEcho.binary);
  // The log names the path without the query, though the query was sent upstream.
  EXPECT_TRUE(log.has("[kiv-ws] tunnel open /im-api/ws\n")) << log.text();

  // The site's name is known to no resolver: the connection went to the bound
  // address, named the host in SNI and Host, and kept path and query as given.
  auto seen = seenFor("/im-api/ws?room=7&n=a%20b");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].serverName, "www.kivsite.test");
  EXPECT_EQ(seen[0].host, "www.kivsite.test");
  EXPECT_EQ(seen[0].origin, kSiteOrigin);
  EXPECT_FALSE(seen[0].cookie) << "no cookies, no Cookie header";
}

// Data frames pass as they came, each with its size and place in its message:
// the upstream gets what the page wrote, and the page what the upstream wrote.
TEST_F(KivWsProxyTest, RelaysEveryFrameUnchangedBothWays) {
  auto base = rawEchoUrl() + "?split=";
  struct Case {
    std::size_t size;
    Opcode opcode;
  };
  // Around Beast's 4 KB write buffer and well past it.
  const Case cases[] = {{1, Opcode::text},           {1, Opcode::binary},
                        {4097, Opcode::text},        {4097, Opcode::binary},
                        {65536, Opcode::text},       {65536, Opcode::binary},
                        {1024 * 1024, Opcode::text}, {1024 * 1024, Opcode::binary}};
  // A fixed seed gives the same payloads in every run, so a failure can be repeated.
  std::mt19937 random(5);
  for (const auto& c : cases) {
    std::string payload(c.size, '\0');
    for (auto& byte : payload) {
      auto value = random();
      // Text payloads are the letters a to z and so valid UTF-8, as text frames must be; binary
      // ones use all byte values.
      byte = static_cast<char>(c.opcode == Opcode::text ? 'a' + value % 26 : value & 0xff);
    }
    // One byte in three frames makes a one-byte frame and two empty continuations, so empty frames
    // have to pass as well.
    for (std::size_t split : {1, 3}) {
      auto what = std::to_string(c.size) + (c.opcode == Opcode::text ? " text" : " binary") +
                  " in " + std::to_string(split) + " frames";
      auto page = open(base + std::to_string(split));
      ASSERT_EQ(page.status, 101u) << what;
      // Works below the page's WebSocket, which would join frames into messages and hide their
      // sizes. Nothing is lost by going around it, as this server sends no frame before it has the
      // page's message.
      auto& raw = page.socket->next_layer();
      echo.received->clear();
      runSync(context, writeRaw(raw, encodeMessage(payload, c.opcode, split, true)));

      auto parts = pieces(payload, split);
      FrameReader reader(raw);
      for (std::size_t i = 0; i < split; ++i) {
        auto back = runSync(context, reader.next());
        EXPECT_EQ(back.fin, i + 1 == split) << what << ", frame " << i;
        EXPECT_EQ(back.opcode, i == 0 ? c.opcode : Opcode::cont) << what << ", frame " << i;
        // EXPECT_TRUE on the comparison keeps payloads of up to a megabyte out of the failure
        // output, which EXPECT_EQ would print.
        EXPECT_TRUE(back.payload == parts[i]) << what << ", frame " << i;
      }
      // No waiting is needed: the server records every frame of a message before it answers, and
      // the whole answer has been read by now.
      ASSERT_EQ(echo.received->size(), split) << what << ": the upstream got the page's frames";
      for (std::size_t i = 0; i < split; ++i) {
        const auto& there = (*echo.received)[i];
        EXPECT_EQ(there.fin, i + 1 == split) << what << ", frame " << i;
        EXPECT_EQ(there.opcode, i == 0 ? c.opcode : Opcode::cont) << what << ", frame " << i;
        EXPECT_TRUE(there.payload == parts[i]) << what << ", frame " << i;
      }
    }
  }
}

// What a server sends in the same piece as its upgrade answer reaches the page; its
// ping is answered by the proxy and is not passed on, and the frames around it keep their order.
TEST_F(KivWsProxyTest, FramesRightBehindTheUpgradeAnswerReachThePageAndPingsAreAnswered) {
  auto page = open(rawEchoUrl() + "?greet=1");
  ASSERT_EQ(page.status, 101u);
  // Read through the page's WebSocket: it may have taken the frames in with the answer.
  auto first = runSync(context, receive(*page.socket));
  EXPECT_FALSE(first.binary);
  EXPECT_EQ(first.data, "hello");
  auto second = runSync(context, receive(*page.socket));
  EXPECT_TRUE(second.binary);
  EXPECT_EQ(second.data, std::string("\0\1", 2));
  // The pong travels to the server independently of the messages the page has read, so the loop
  // has to run until it arrives. The page sends nothing in this test, so the first recorded frame
  // must come from the proxy.
  test::runUntil(context, [&] { return !echo.received->empty(); });
  EXPECT_EQ(echo.received->front().opcode, Opcode::pong);
  EXPECT_EQ(echo.received->front().payload, "are you there");
}

// An unmasked frame from the page breaks the protocol: the page's socket fails with
// 1002, as the proxy's WebSocket fails it, and the upstream is closed without a status.
TEST_F(KivWsProxyTest, APageFrameBreakingTheProtocolFailsThePageAndClosesTheUpstream) {
  auto page = open(rawEchoUrl());
  ASSERT_EQ(page.status, 101u);
  auto& raw = page.socket->next_layer();
  runSync(context, writeRaw(raw, encodeFrame({true, Opcode::text, "before"}, true)));
  FrameReader reader(raw);
  auto echoed = runSync(context, reader.next());
  EXPECT_EQ(echoed.payload, "before");
  // Sent after a successful echo, so what follows can be put down to this frame and not to a
  // tunnel that never worked.
  runSync(context, writeRaw(raw, encodeFrame({true, Opcode::text, "unmasked"}, false)));
  auto closing = runSync(context, reader.next());
  ASSERT_EQ(closing.opcode, Opcode::close);
  // A close frame may have an empty payload, so the size is checked before the two status bytes
  // are read.
  ASSERT_GE(closing.payload.size(), 2u);
  // The status is stored high byte first: 0x03, 0xEA is 3 * 256 + 234 = 1002.
  EXPECT_EQ((static_cast<unsigned char>(closing.payload[0]) << 8) |
                static_cast<unsigned char>(closing.payload[1]),
            1002);
  // The page answers the close, as a browser does, and ends its side.
  runSync(context, writeRaw(raw, encodeFrame({true, Opcode::close, closing.payload}, true)));
  raw.socket().shutdown(tcp::socket::shutdown_send);
  test::runUntil(context, [&] {
    return !echo.received->empty() && echo.received->back().opcode == Opcode::close;
  });
  EXPECT_EQ(echo.received->back().payload, "") << "no status passed on";
  EXPECT_EQ(echo.received->front().payload, "before") << "nothing of the bad frame went on";
  // Exactly the good message and the close; a part of the bad frame passed on would show up as a
  // third entry.
  EXPECT_EQ(echo.received->size(), 2u);
}

TEST_F(KivWsProxyTest, SendsToThePageWithoutNagle) {
  auto page = openEcho("wss://www.kivsite.test/im-api/ws?case=nodelay");
  auto& socket = beast::get_lowest_layer(*page).socket();
  // The proxy runs in this process: its side of the page's connection is one of ours.
  int accepted = socketJoining(socket.remote_endpoint(), socket.local_endpoint());
  ASSERT_GE(accepted, 0);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  // Nagle's algorithm holds small writes back while earlier data is unacknowledged. The option is
  // per socket, so it has to be read from the proxy's end and not the page's.
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(KivWsProxyTest, AcceptsASchemeInCapitalsAndAnyPath) {
  auto page = runSync(
      context,
      openPage(*proxy.port,
               "/other?target=" + encodeUriComponent("WSS://www.kivsite.test/im-api/ws?caps=1") +
                   "&token=" + kivWsProxyToken(),
               kSiteOrigin));
  ASSERT_EQ(page.status, 101u);
  runSync(context, send(*page.socket, "hi", false));
  EXPECT_EQ(runSync(context, receive(*page.socket)).data, "hi");
  EXPECT_EQ(seenFor("/im-api/ws?caps=1").size(), 1u);
}

TEST_F(KivWsProxyTest, SubdomainsAndCompanionHostsGetTheSiteOriginAndTheirOwnName) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://chat.www.kivsite.test/im-api/ws?h=1", "chat.www.kivsite.test"},
      {"wss://im.kivchat.test/im-api/ws?h=2", "im.kivchat.test"},
      {"wss://player.kivplay.test/im-api/ws?h=3", "player.kivplay.test"},
  };
  for (const auto& [url, host] : cases) {
    // The returned socket is dropped at once, which ends the page's side. The handshake to check
    // is already on record, since the echo came back.
    openEcho(url);
    auto seen = seenFor(Url::parse(url)->target());
    ASSERT_EQ(seen.size(), 1u) << url;
    EXPECT_EQ(seen[0].serverName, host);
    EXPECT_EQ(seen[0].host, host);
    EXPECT_EQ(seen[0].origin, kSiteOrigin) << "also for another host";
  }
}

TEST_F(KivWsProxyTest, AnUpstreamCloseReachesThePageWithoutItsStatus) {
  auto page = open(std::string("wss://www.kivsite.test") + testworld::kClosingSocketPath);
  ASSERT_EQ(page.status, 101u);
  runSync(context, send(*page.socket, "first", false));
  auto ending = runSync(context, receive(*page.socket));
  // `closed` means that a proper closing handshake took place; a connection that was merely
  // dropped would give another error.
  EXPECT_EQ(ending.error, websocket::error::closed);
  EXPECT_EQ(page.socket->reason().code, websocket::close_code::none) << "the upstream sent 4000";
  // The page may see the close before the proxy has finished with the tunnel, so the log line is
  // waited for.
  test::runUntil(context,
                 [&] { return log.has("[kiv-ws] tunnel closed /im-api/ws/close-after-first"); });
}

TEST_F(KivWsProxyTest, ThePageClosingClosesTheUpstreamWithoutItsStatus) {
  auto page = openEcho("wss://www.kivsite.test/im-api/ws?case=page-close");
  runSync(context, closeNormally(*page));
  test::runUntil(context, [&] { return log.has("[kiv-ws] tunnel closed /im-api/ws\n"); });
  // The page closed with the normal status, but the server's note must show no code, in line with
  // the rule for the other direction.
  test::runUntil(context,
                 [&] { return serverNoted("ws /im-api/ws?case=page-close ended code=none"); });
}

TEST_F(KivWsProxyTest, CarriesTheSiteCookiesThenTheCompanionHostsOwn) {
  const std::string site = "https://www.kivsite.test";
  const std::string im = "https://im.kivchat.test";
  struct Case {
    std::map<std::string, Cookies> cookies;
    std::string url;
    std::optional<std::string> header;
  };
  // Covers both hosts, each alone, and neither, where the header must be absent and not empty. The
  // last case checks that a companion host's cookies do not go to the site itself.
  const Case cases[] = {
      {{{site, {{"a", "1"}, {"b", "2"}}}, {im, {{"c", "3"}}}},
       "wss://im.kivchat.test/im-api/ws?k=1",
       "a=1; b=2; c=3"},
      {{{im, {{"c", "3"}}}}, "wss://im.kivchat.test/im-api/ws?k=2", "c=3"},
      {{{site, {{"a", "1"}}}}, "wss://im.kivchat.test/im-api/ws?k=3", "a=1"},
      {{}, "wss://im.kivchat.test/im-api/ws?k=4", std::nullopt},
      {{{site, {{"a", "1"}}}, {im, {{"c", "3"}}}}, "wss://www.kivsite.test/im-api/ws?k=5", "a=1"},
  };
  for (const auto& c : cases) {
    store->cookies = c.cookies;
    openEcho(c.url);
    auto seen = seenFor(c.url.substr(c.url.find("/im-api")));
    ASSERT_EQ(seen.size(), 1u) << c.url;
    EXPECT_EQ(seen[0].cookie, c.header) << c.url;
  }
}

TEST_F(KivWsProxyTest, AsksForCookiesOnlyForWssAndForAnotherHostUnderItsHttpsOrigin) {
  const std::string im = "https://im.kivchat.test";
  const std::string ws = "https://ws.kivsite.test";
  store->cookies = {{kSiteOrigin, {{"a", "1"}}},
                    {im, {{"c", "3"}}},
                    {"http://im.kivchat.test", {{"d", "4"}}},
                    {ws, {{"a", "1"}, {"e", "5"}}}};
  struct Case {
    std::string url;
    std::vector<std::string> asked;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"wss://im.kivchat.test/x", {kSiteOrigin, im}, "a=1; c=3"},
      {"wss://www.kivsite.test/x", {kSiteOrigin}, "a=1"},  // the site's own host is asked once
      {"wss://ws.kivsite.test/x", {kSiteOrigin, ws}, "a=1; e=5"},  // a domain cookie goes once
      {"ws://im.kivchat.test/x", {}, std::nullopt},
      {"ws://www.kivsite.test/x", {}, std::nullopt},
  };
  KivWsUpstreamContext upstream{
      dns, [this] { return std::static_pointer_cast<WebViewCookieSource>(store); }};
  for (const auto& c : cases) {
    store->asked.clear();
    EXPECT_EQ(runSync(context, _webSocketCookieHeader(upstream, *Url::parse(c.url))), c.header)
        << c.url;
    EXPECT_EQ(store->asked, c.asked) << c.url;
  }

  store->failing = im;
  EXPECT_EQ(
      runSync(context, _webSocketCookieHeader(upstream, *Url::parse("wss://im.kivchat.test/x"))),
      "a=1");
  KivWsUpstreamContext noWebView{dns, [] { return std::shared_ptr<WebViewCookieSource>(); }};
  EXPECT_FALSE(
      runSync(context, _webSocketCookieHeader(noWebView, *Url::parse("wss://im.kivchat.test/x"))));
}

TEST_F(KivWsProxyTest, SendsNoCookiesOverACleartextUpstream) {
  // A plain WebSocket server on the site's bound address: whatever a ws://
  // handshake carries is in plain sight here.
  auto plain = std::make_shared<tcp::acceptor>(
      context, tcp::endpoint(asio::ip::make_address(world.siteAddress()), 0));
  auto plainPort = std::to_string(plain->local_endpoint().port());
  auto handshakes = std::make_shared<std::vector<std::string>>();
  asio::co_spawn(context, servePlainChat(plain, handshakes), asio::detached);

  dns->hostIpBinding.set("bound.example", world.siteAddress());
  const Cookies session = {{"SESSION", "secret-session"}};
  // Cookies exist under each origin the proxy might ask for, the cleartext one included, so their
  // absence upstream cannot come from an empty store.
  store->cookies = {{kSiteOrigin, session},
                    {"http://chat.bound.example", {{"own", "secret-own"}}},
                    {"https://chat.bound.example", {{"own", "secret-own"}}}};
  const std::string cases[] = {
      "ws://www.kivsite.test:" + plainPort + "/im-api/ws?plain=1",
      "ws://chat.bound.example:" + plainPort + "/im-api/ws?plain=2",
  };
  for (const auto& url : cases) {
    handshakes->clear();
    auto page = openEcho(url);
    ASSERT_EQ(handshakes->size(), 1u) << url;
    const auto& seen = handshakes->front();
    EXPECT_TRUE(contains(seen, Url::parse(url)->target())) << seen;
    // Header names are case-insensitive, hence the lower-casing. The values are searched for
    // separately below, so they would be found under any other header name too.
    EXPECT_FALSE(contains(toLower(seen), "cookie:")) << seen;
    EXPECT_FALSE(contains(seen, "secret")) << seen;
    runSync(context, closeNormally(*page));
  }
  // The same cookies do go with the TLS socket to the same site.
  openEcho("wss://www.kivsite.test/im-api/ws?tls=1");
  auto seen = seenFor("/im-api/ws?tls=1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cookie, "SESSION=secret-session");
}

TEST_F(KivWsProxyTest, ReportsAcceptFailuresAtDescriptorExhaustionAtMostOnceASecond) {
  // The sanitizers' own checks take descriptors (a pipe to probe memory) and report
  // falsely when there are none.
  if (test::kAddressSanitized) GTEST_SKIP() << "sanitizer checks need descriptors of their own";
  // From here time moves by `Clock::advance`, so the number of retries and reports does not depend
  // on how fast the machine is.
  Clock::freeze();
  // A connection waiting in the backlog: accepting it fails for as long as no descriptor is free.
  asio::io_context scratch;
  tcp::socket waiting(scratch);
  // The kernel completes the connection through the listen backlog, so a blocking connect returns
  // although the proxy has not accepted yet. It must come before the table is filled, as the
  // client needs a descriptor as well.
  waiting.connect({asio::ip::make_address("127.0.0.1"), *proxy.port});
  const std::string failed = "[kiv-ws] accept failed: ";
  const std::string since = "more since the last report)";
  {
    DescriptorExhaustion full;
    auto reports = [&] { return full.withOneFree([&] { return log.count(failed); }); };
    test::runUntil(context, [&] { return reports() == 1; });
    EXPECT_EQ(full.withOneFree([&] { return log.count(failed + "Too many open files\n"); }), 1);
    // The loop retries every 100 ms; 2.5 s of retries make three reports, not 25.
    for (int step = 0; step < 25; ++step) {
      Clock::advance(std::chrono::milliseconds(100));
      // Moving the clock runs nothing by itself; the context needs this short real time for the
      // retry that has come due.
      test::runFor(context, std::chrono::milliseconds(20));
    }
    // With the clock starting at 0 the reports fall at about 0, 1 and 2 seconds. The first has
    // nothing to sum up, so the count of failures since the last report appears in the other two.
    EXPECT_EQ(reports(), 3) << full.withOneFree([&] { return log.text(); });
    EXPECT_EQ(full.withOneFree([&] { return log.count(since); }), 2);
  }
  // Descriptors back: the same loop serves again.
  Clock::advance(std::chrono::milliseconds(100));
  EXPECT_EQ(
      runSync(context, plainGet(*proxy.port, proxyTarget("wss://www.kivsite.test/x"), kSiteOrigin)),
      404u);
  EXPECT_EQ(log.count(failed), 3);
}

TEST_F(KivWsProxyTest, ClosesAConnectionWhoseRequestIsNotWholeWithinThirtySeconds) {
  Clock::freeze();
  // Lacks the blank line that ends the headers, so the request never becomes complete, however
  // long the proxy waits.
  const std::string request = "GET " + proxyTarget("wss://www.kivsite.test/im-api/ws") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  struct Case {
    const char* what;
    std::string first;  // sent on connecting
    bool trickles;      // then one more byte every 10 s
  };
  const Case cases[] = {
      {"a silent connection", "", false},
      {"a request cut short", request, false},
      {"a request trickling in a byte at a time", request.substr(0, 1), true},
  };
  for (const auto& c : cases) {
    tcp::socket page(context);
    page.connect({asio::ip::make_address("127.0.0.1"), *proxy.port});
    if (!c.first.empty()) asio::write(page, asio::buffer(c.first));
    // Lets `ended` poll: with nothing to read the call returns an error at once, where a blocking
    // read would hang the test.
    page.non_blocking(true);
    // True once the proxy has ended the connection without a word.
    auto ended = [&page] {
      char byte;
      boost::system::error_code ec;
      // Reading a byte sets no error and so gives false. An error response from the proxy would
      // therefore fail the test just as a connection left open would.
      page.read_some(asio::buffer(&byte, 1), ec);
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    std::size_t sent = c.first.size();
    // The proxy's clock for the request starts once it has taken the connection, which
    // must come before the clock moves however long a busy machine takes to get there.
    test::runUntilIdle(context);
    // The steps add up to 29 seconds, just inside the limit; the two seconds after the loop bring
    // it to 31, just past it.
    for (auto step : {10, 10, 9}) {
      test::runFor(context, std::chrono::milliseconds(20));
      Clock::advance(std::chrono::seconds(step));
      // Each byte is fresh activity on the connection. It must not extend the time, as the limit
      // is for the whole request and not for the gap between reads.
      if (c.trickles) asio::write(page, asio::buffer(&request[sent++], 1));
      test::runFor(context, std::chrono::milliseconds(20));
      EXPECT_FALSE(ended()) << c.what << ": still within its time";
    }
    Clock::advance(std::chrono::seconds(2));
    test::runUntil(context, ended);
  }
  EXPECT_FALSE(log.has("[kiv-ws] tunnel")) << "nothing was opened for them";
  // The port serves on.
  openEcho("wss://www.kivsite.test/im-api/ws?case=after-slow-clients");
}

TEST_F(KivWsProxyTest, StartsOnceStopsListeningAndRestartsOnANewPort) {
  auto first = *proxy.port;
  // Starting a running proxy must change nothing: the port stays, and no second line is logged.
  runSync(context, proxy.ensureStarted());
  EXPECT_EQ(proxy.port, first);
  EXPECT_EQ(log.count("[kiv-ws] proxy 127.0.0.1:"), 1);
  EXPECT_TRUE(log.has("[kiv-ws] proxy 127.0.0.1:" + std::to_string(first) + "\n"));

  auto running = openEcho("wss://www.kivsite.test/im-api/ws?case=stop");
  runSync(context, proxy.stop());
  EXPECT_FALSE(proxy.port);
  // A refused connection shows that the listening socket is really closed, not just that `port`
  // was cleared.
  EXPECT_FALSE(runSync(context, canConnect(first)));
  runSync(context, send(*running, "still here", false));
  EXPECT_EQ(runSync(context, receive(*running)).data, "still here")
      << "stop leaves running tunnels alone";

  runSync(context, proxy.ensureStarted());
  ASSERT_TRUE(proxy.port);
  EXPECT_NE(*proxy.port, first);
  EXPECT_TRUE(log.has("[kiv-ws] proxy 127.0.0.1:" + std::to_string(*proxy.port) + "\n"));
  openEcho("wss://www.kivsite.test/im-api/ws?case=restarted");
}

TEST_F(KivWsProxyTest, IsNeverStartedInFixedSiteMode) {
  EXPECT_TRUE(shouldUseKivWsLocalProxy(*dns));
  runSync(context, dns->activateFixedSiteFallback("test"));
  EXPECT_FALSE(shouldUseKivWsLocalProxy(*dns));
  // The cookie function is left empty, as no tunnel is ever opened through this proxy.
  KivWsProxy fixed{context.get_executor(), dns, {}};
  runSync(context, fixed.ensureStarted());
  EXPECT_FALSE(fixed.port);
  // The fixture's proxy was started in the constructor, before the switch to fixed-site mode, and
  // accounts for the one line.
  EXPECT_EQ(log.count("[kiv-ws] proxy 127.0.0.1:"), 1) << "only the fixture's proxy started";
}

}  // namespace
}  // namespace kiv

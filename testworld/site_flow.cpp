/*
 * Answers the /flow/ requests by writing to the TLS socket itself. answerSiteFlow picks a sender
 * by path, and its true means that the request was taken, not that the client got everything.
 * Events and bytes send their head through writeHead and then the body piece by piece, while text
 * is built whole, compressed by encodeBody and sent as one message. Write errors come back as
 * values through kAsTuple, and a sender simply ends on one. All three turn keep-alive off.
 */
#include "site_flow.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/text.hpp"

namespace kiv::testworld {
namespace {

namespace asio = boost::asio;
// Makes co_await hand back the error code with the result instead of throwing it, so a client that
// leaves early is an ordinary case.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// stoull stops at the first character that is no digit, so "size=100&rate=5" gives 100 for size
// with no search for the `&`. The fallback is for a missing name only; a name with no number after
// it throws.
std::size_t queryNumber(const std::string& target, const std::string& name, std::size_t fallback) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return fallback;
  return std::stoull(target.substr(at + name.size() + 1));
}

// Uses the system clock, since a steady clock's start is arbitrary and its times mean nothing to
// another process.
long long epochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Suspends only the calling coroutine; the executor's thread goes on with other work meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(kAsTuple);
}

template <class Head>
asio::awaitable<bool> writeHead(TlsSocket& socket, Head& head) {
  // The serializer refers to the head and doesn't copy it, so the head must outlive the write, as
  // it does in the waiting caller's frame.
  http::response_serializer<http::empty_body> serializer(head);
  auto [error, written] = co_await http::async_write_header(socket, serializer, kAsTuple);
  co_return !error;
}

asio::awaitable<void> sendEvents(TlsSocket& socket, const ServerRequest& request,
                                 const std::string& target) {
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  // No Content-Length is given, so chunks mark where the body ends.
  head.chunked(true);
  head.keep_alive(false);
  if (!co_await writeHead(socket, head)) co_return;
  auto count = queryNumber(target, "n", 5);
  auto every = std::chrono::milliseconds(queryNumber(target, "every", 200));
  for (std::size_t n = 0; n < count; ++n) {
    // Waits between events only: 5 events 200 ms apart make 4 pauses, about 800 ms in all.
    if (n > 0) co_await pause(every);
    auto event =
        "data: {\"n\":" + std::to_string(n) + ",\"at\":" + std::to_string(epochMillis()) + "}\n\n";
    auto [error, written] =
        co_await asio::async_write(socket, http::make_chunk(asio::buffer(event)), kAsTuple);
    if (error) co_return;
  }
  // The closing chunk tells the client that the stream is complete. It isn't sent after a failed
  // write, and with n=0 it directly follows the head.
  co_await asio::async_write(socket, http::make_chunk_last(), kAsTuple);
}

asio::awaitable<void> sendBytes(TlsSocket& socket, const ServerRequest& request,
                                const std::string& target) {
  auto size = queryNumber(target, "size", 1 << 20);
  auto rate = queryNumber(target, "rate", 0);
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "application/octet-stream");
  head.content_length(size);
  head.keep_alive(false);
  if (!co_await writeHead(socket, head)) co_return;
  std::string block(64 * 1024, '\0');
  // Each write starts again at the block's first byte, so the pattern restarts with every part.
  // Unpaced, offset 65535 holds 65535 % 251 = 24 and offset 65536 holds 0.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
  // Paced in tenths of a second.
  std::size_t step = rate ? std::max<std::size_t>(rate / 10, 1) : block.size();
  for (std::size_t sent = 0; sent < size;) {
    // The block's size caps the part so that the write stays inside the buffer, and the remainder
    // caps it so that the total matches the Content-Length already sent.
    auto part = std::min({step, block.size(), size - sent});
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(block.data(), part), kAsTuple);
    if (error) co_return;
    sent += part;
    // The pause follows from the bytes really sent, so the rate holds when the block caps the
    // step. At rate 100000 a part is 10000 bytes and the pause 100 ms; at 1000000 it is 65536
    // bytes and 65 ms.
    if (rate) co_await pause(std::chrono::milliseconds(1000 * part / rate));
  }
}

std::string deflated(const std::string& text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // Asked after deflateInit2, as the bound depends on the stream's settings. With that much room a
  // single deflate call with Z_FINISH can take the whole text.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string brotlied(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  // size goes in as the room in `out` and comes back as the compressed length, to which `out` is
  // then cut.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstded(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

asio::awaitable<void> sendText(TlsSocket& socket, const ServerRequest& request,
                               const std::string& target) {
  auto text = flowText(queryNumber(target, "size", 64 * 1024));
  auto offered = toLower(std::string(request[http::field::accept_encoding]));
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/javascript");
  // Set even when nothing gets compressed, so that a cache doesn't give one client's coding to
  // another.
  response.set(http::field::vary, "Accept-Encoding");
  response.body() = std::move(text);
  // The order here decides, not the client's: "gzip, deflate, br" gets br.
  for (const char* coding : {"br", "zstd", "gzip"}) {
    if (!contains(offered, coding)) continue;
    response.set(http::field::content_encoding, coding);
    response.body() = encodeBody(coding, response.body());
    // One coding only: a further round would compress the compressed body again, while the header
    // named just the last coding.
    break;
  }
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(socket, response, kAsTuple);
}

}  // namespace

// The same size always gives the same text, so a receiver can compare what arrived with a fresh
// call. Whole lines are added until there is enough, then the last is cut to the exact length.
std::string flowText(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "window.flow = (window.flow || 0) + " + std::to_string(line % 97) + ";\n";
  text.resize(size);
  return text;
}

std::string encodeBody(const std::string& coding, const std::string& text) {
  // Adding 16 to the window bits makes zlib write a gzip wrapper; without it the wrapper is zlib's
  // own.
  if (coding == "gzip") return deflated(text, 16 + MAX_WBITS);
  if (coding == "deflate") return deflated(text, MAX_WBITS);
  if (coding == "br") return brotlied(text);
  if (coding == "zstd") return zstded(text);
  throw std::invalid_argument("no such coding: " + coding);
}

asio::awaitable<bool> answerSiteFlow(TlsSocket& socket, const ServerRequest& request,
                                     const SeenRequest&) {
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  if (path == "/flow/events") {
    co_await sendEvents(socket, request, target);
  } else if (path == "/flow/bytes") {
    co_await sendBytes(socket, request, target);
  } else if (path == "/flow/text") {
    co_await sendText(socket, request, target);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace kiv::testworld

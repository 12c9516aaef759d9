#include "platform/http/web_socket_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The largest message taken from either side; a peer can make us hold no more than this.
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
// A client masks what it sends through this buffer, one write per fill: a TLS
// record's worth keeps a large message to a few writes without a large buffer per socket.
constexpr std::size_t kMaskingBufferBytes = 16 * 1024;

// Each message goes out as one frame, as the relay received it whole. Beast would
// otherwise cut it into frames of its 4 KB write buffer, and the last piece of a
// large one then waits on the peer's delayed acknowledgement.
template <class Stream>
void relayWholeMessages(Stream& stream) {
  stream.auto_fragment(false);
  stream.write_buffer_bytes(kMaskingBufferBytes);
  stream.read_message_max(kMessageLimit);
}

template <class Stream>
asio::awaitable<error_code> readMessage(Stream& stream, beast::flat_buffer& buffer,
                                        WebSocketConnection::Message& message) {
  buffer.clear();
  auto [ec, size] = co_await stream.async_read(buffer, kAsTuple);
  if (ec) co_return ec;
  message.data = beast::buffers_to_string(buffer.data());
  message.binary = stream.got_binary();
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> writeMessage(Stream& stream,
                                         const WebSocketConnection::Message& message) {
  stream.binary(message.binary);
  auto bytes = asio::buffer(message.data);
  auto [ec, size] = co_await stream.async_write(bytes, kAsTuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> closeStream(Stream& stream, websocket::close_reason reason) {
  auto [ec] = co_await stream.async_close(reason, kAsTuple);
  co_return ec;
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<PlainStream> plain)
    : plain_(std::move(plain)) {
  relayWholeMessages(*plain_);
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {
  relayWholeMessages(*tls_);
}

asio::awaitable<error_code> WebSocketConnection::read(Message& message) {
  error_code ec;
  if (tls_)
    ec = co_await readMessage(*tls_, buffer_, message);
  else
    ec = co_await readMessage(*plain_, buffer_, message);
  // A side that ended (a close frame, a failure) is read no more, so nothing waits on its
  // input, and takes no more frames.
  if (ec) {
    side()->stopTaking();
    side()->idle();
  }
  co_return ec;
}

asio::awaitable<error_code> WebSocketConnection::write(const Message& message) {
  if (tls_) co_return co_await writeMessage(*tls_, message);
  co_return co_await writeMessage(*plain_, message);
}

asio::awaitable<error_code> WebSocketConnection::close(websocket::close_reason reason) {
  side()->stopTaking();
  if (tls_) co_return co_await closeStream(*tls_, reason);
  co_return co_await closeStream(*plain_, reason);
}

websocket::close_reason WebSocketConnection::closeReason() const {
  return tls_ ? tls_->reason() : plain_->reason();
}

bool WebSocketConnection::isOpen() const {
  return tls_ ? tls_->is_open() : plain_->is_open();
}

void WebSocketConnection::relayWith(WebSocketConnection& server) {
  pairWith(server.side(), {.masked = true, .largestFrame = kMessageLimit});
  server.pairWith(side(), {.masked = false, .largestFrame = kMessageLimit});
}

std::shared_ptr<RelaySide> WebSocketConnection::side() const {
  return tls_ ? tls_->next_layer().side() : plain_->next_layer().side();
}

void WebSocketConnection::pairWith(std::shared_ptr<RelaySide> partner, FramePassing passing) {
  auto pair = [&](auto& stream) {
    stream.next_layer().pairWith(std::move(partner));
    stream.next_layer().passFrames(passing);
  };
  if (tls_)
    pair(*tls_);
  else
    pair(*plain_);
}

}  // namespace kiv

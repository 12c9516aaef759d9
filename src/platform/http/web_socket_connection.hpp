#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "platform/http/bulk_tls_stream.hpp"
#include "platform/http/relay_stream.hpp"

namespace kiv {

// One open WebSocket, over plain TCP or TLS, in either role, as a relay uses
// it. Once relaying, data frames pass beneath it to the other side unchanged, as
// they came; what is read here is only what the WebSocket itself takes in: pings
// it answers, the peer's close, a failure. Anything read whole goes out as one frame.
// At most one read and one write (or close) may be in progress at a time.
class WebSocketConnection {
 public:
  using PlainStream = boost::beast::websocket::stream<RelayStream<boost::beast::tcp_stream>>;
  using TlsStream = boost::beast::websocket::stream<RelayStream<BulkTlsStream>>;

  struct Message {
    std::string data;
    bool binary = false;
  };

  explicit WebSocketConnection(std::unique_ptr<PlainStream> plain);
  explicit WebSocketConnection(std::unique_ptr<TlsStream> tls);

  // Gives websocket::error::closed once the peer's close frame has arrived;
  // closeReason() then holds what the peer sent.
  boost::asio::awaitable<boost::system::error_code> read(Message& message);
  boost::asio::awaitable<boost::system::error_code> write(const Message& message);
  // Sends a close frame with `reason` (code none: no status at all) and waits
  // for the peer's close frame.
  boost::asio::awaitable<boost::system::error_code> close(
      boost::beast::websocket::close_reason reason);
  boost::beast::websocket::close_reason closeReason() const;
  bool isOpen() const;
  // Relays between this connection, which faces a client, and `server`, which faces a
  // server: data frames pass both ways as they came, in batches that go out whenever
  // the side they come from has no more at hand.
  void relayWith(WebSocketConnection& server);

 private:
  std::shared_ptr<RelaySide> side() const;
  void pairWith(std::shared_ptr<RelaySide> partner, FramePassing passing);

  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kiv

#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// A TLS client stream for relays. A write is encrypted whole and goes out in one
// send, and a read takes in as much as the reader has room for, where Asio's SSL
// stream moves a single record of at most 16 KB per system call and turn of the loop.
// Errors are Asio's SSL stream's: OpenSSL's reasons, eof after the peer's close_notify,
// stream_truncated when the connection ends without one.
// At most one read and one write may be in progress at a time.
class BulkTlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using Completion =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Shutdown = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Verifies the peer as `context` says; handshake() names whom.
  BulkTlsStream(boost::beast::tcp_stream next, boost::asio::ssl::context& context);
  BulkTlsStream(BulkTlsStream&&) noexcept = default;
  BulkTlsStream& operator=(BulkTlsStream&&) = delete;

  // `serverName` goes out as SNI (unless it is an address) and is the name the
  // certificate must match; an empty one, or one holding a NUL, is refused.
  boost::asio::awaitable<boost::system::error_code> handshake(std::string serverName);

  executor_type get_executor() { return state_->next.get_executor(); }
  next_layer_type& next_layer() { return state_->next; }
  const next_layer_type& next_layer() const { return state_->next; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, boost::asio::mutable_buffer into) {
          state->read(into, Completion(std::move(handler)));
        },
        token, state_, boost::beast::buffers_front(buffers));
  }

  // Everything given is encrypted at once; the write completes once it has gone out.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<State> state, const Buffers& from) {
          std::size_t bytes = 0;
          auto ec = state->encrypt(from, bytes);
          state->write(ec, bytes, Completion(std::move(handler)));
        },
        token, state_, buffers);
  }

  // Sends close_notify and waits for the peer's, as Asio's async_shutdown does, then
  // ends the connection below as a WebSocket in `role` would.
  void shutdown(boost::beast::role_type role, Shutdown handler) {
    state_->shutdown(role, std::move(handler));
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  struct Waiter {
    Completion handler;
    std::size_t bytes;
  };

  struct State : std::enable_shared_from_this<State> {
    State(boost::beast::tcp_stream next, boost::asio::ssl::context& context);

    template <class Buffers>
    boost::system::error_code encrypt(const Buffers& from, std::size_t& bytes) {
      for (auto piece : boost::beast::buffers_range_ref(from)) {
        if (auto ec = encryptOne(piece)) return ec;
        bytes += piece.size();
      }
      return {};
    }

    boost::system::error_code encryptOne(boost::asio::const_buffer piece);
    void read(boost::asio::mutable_buffer into, Completion handler);
    void write(boost::system::error_code ec, std::size_t bytes, Completion handler);
    void shutdown(boost::beast::role_type role, Shutdown handler);

    boost::system::error_code decrypt(boost::asio::mutable_buffer into, std::size_t& taken);
    bool decryptable() const;
    void fill(boost::asio::mutable_buffer into, Completion handler);
    void takeRest();
    void send();
    void sent(boost::system::error_code ec, std::vector<Waiter> finished);
    void awaitClose(boost::beast::role_type role, Shutdown handler);
    void teardownConnection(boost::beast::role_type role, boost::system::error_code closeError,
                            Shutdown handler);
    void complete(Completion handler, boost::system::error_code ec, std::size_t bytes);
    boost::system::error_code endOfStream(boost::system::error_code ec) const;

    boost::beast::tcp_stream next;
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* received = nullptr;             // ciphertext read, not yet decrypted; owned by `ssl`
    BIO* produced = nullptr;             // ciphertext to send; owned by `ssl`
    boost::beast::flat_buffer outgoing;  // handed to the socket, send under way
    boost::beast::flat_buffer arriving;  // ciphertext read beyond the reader's buffer
    std::vector<Waiter> waiters;
    bool sending = false;
    boost::system::error_code failure;      // of sending
    boost::system::error_code readFailure;  // of decrypting, or the peer's close_notify
    std::string scratch;                    // the handshake's and closing's reads
  };

  std::shared_ptr<State> state_;
};

// A WebSocket over this stream ends TLS first, then the connection, as over Asio's SSL stream.
template <class Handler>
void async_teardown(boost::beast::role_type role, BulkTlsStream& stream, Handler&& handler) {
  stream.shutdown(role, BulkTlsStream::Shutdown(std::forward<Handler>(handler)));
}

}  // namespace kiv

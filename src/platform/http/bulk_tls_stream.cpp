#include "platform/http/bulk_tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <climits>
#include <new>

#include "base/url.hpp"
#include "platform/http/transfer_whole.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Reads of the handshake and of the close: a record and its header.
constexpr std::size_t kScratchBytes = 17 * 1024;
// A 64 KB batch with its records' overhead: the most a read past the reader's
// buffer takes, and the most of the send buffer kept between sends.
constexpr std::size_t kBatchWithRecords = 80 * 1024;

// The error OpenSSL reports for `reason`, as Asio's SSL stream reports it.
error_code sslError(int reason) {
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  auto queued = ERR_get_error();
  if (reason == SSL_ERROR_SSL && queued != 0)
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  return asio::ssl::error::unspecified_system_error;
}

// Appends what `bio` holds to `into`, which does not zero its room first.
void takeAll(BIO* bio, beast::flat_buffer& into) {
  auto pending = BIO_ctrl_pending(bio);
  if (pending == 0) return;
  auto read = BIO_read(bio, into.prepare(pending).data(), static_cast<int>(pending));
  into.commit(static_cast<std::size_t>(std::max(read, 0)));
}

}  // namespace

BulkTlsStream::BulkTlsStream(beast::tcp_stream next, asio::ssl::context& context)
    : state_(std::make_shared<State>(std::move(next), context)) {}

BulkTlsStream::State::State(beast::tcp_stream next, asio::ssl::context& context)
    : next(std::move(next)), ssl(SSL_new(context.native_handle())) {
  received = BIO_new(BIO_s_mem());
  produced = BIO_new(BIO_s_mem());
  if (!ssl || !received || !produced) {
    BIO_free(received);
    BIO_free(produced);
    throw std::bad_alloc();
  }
  // An empty input means "read more", not the end of the stream.
  BIO_set_mem_eof_return(received, -1);
  SSL_set_bio(ssl.get(), received, produced);
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_connect_state(ssl.get());
}

asio::awaitable<error_code> BulkTlsStream::handshake(std::string serverName) {
  auto state = state_;
  SSL* ssl = state->ssl.get();
  // OpenSSL takes an empty name as "check no name" and reads a name up to its first NUL.
  if (serverName.empty() || serverName.find('\0') != std::string::npos ||
      SSL_set1_host(ssl, serverName.c_str()) != 1)
    co_return asio::error::invalid_argument;
  // SNI carries names only (RFC 6066); the check takes an address as an address.
  if (!isIpLiteral(serverName)) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  state->scratch.resize(kScratchBytes);
  for (;;) {
    ERR_clear_error();
    auto result = SSL_do_handshake(ssl);
    auto reason = SSL_get_error(ssl, result);
    error_code failed =
        result == 1 || reason == SSL_ERROR_WANT_READ ? error_code() : sslError(reason);
    // What the handshake wrote goes out, an alert on failure too.
    beast::flat_buffer bytes;
    takeAll(state->produced, bytes);
    error_code sendError;
    if (bytes.size() > 0) {
      auto [ec, sent] = co_await asio::async_write(state->next, bytes.data(), kAsTuple);
      sendError = ec;
    }
    if (failed || sendError || result == 1) {
      state->scratch = std::string();
      co_return failed ? failed : sendError;
    }
    auto [readError, read] =
        co_await state->next.async_read_some(asio::buffer(state->scratch), kAsTuple);
    if (readError) co_return state->endOfStream(readError);
    BIO_write(state->received, state->scratch.data(), static_cast<int>(read));
  }
}

error_code BulkTlsStream::State::encryptOne(asio::const_buffer piece) {
  if (piece.size() == 0) return {};
  ERR_clear_error();
  // Memory takes all at once: a write never waits on the network part way.
  auto result = SSL_write(ssl.get(), piece.data(), static_cast<int>(piece.size()));
  return result > 0 ? error_code() : sslError(SSL_get_error(ssl.get(), result));
}

void BulkTlsStream::State::read(asio::mutable_buffer into, Completion handler) {
  std::size_t taken = 0;
  auto ec = decrypt(into, taken);
  if (taken > 0 || ec || into.size() == 0) return complete(std::move(handler), ec, taken);
  fill(into, std::move(handler));
}

// Reads ciphertext into the reader's own buffer, which it is copied out of before
// the plaintext is decrypted into it.
void BulkTlsStream::State::fill(asio::mutable_buffer into, Completion handler) {
  next.async_read_some(into, [self = shared_from_this(), into, handler = std::move(handler)](
                                 error_code ec, std::size_t bytes) mutable {
    if (bytes > 0) BIO_write(self->received, into.data(), static_cast<int>(bytes));
    if (!ec && bytes == into.size()) self->takeRest();
    std::size_t taken = 0;
    auto failed = self->decrypt(into, taken);
    if (taken > 0 || failed) return std::move(handler)(failed, taken);
    if (ec) return std::move(handler)(self->endOfStream(ec), 0);
    self->fill(into, std::move(handler));
  });
}

// The reader's buffer is full and more may have come: it is taken now, up to a
// large message's records, in place of one read of the reader's size per turn of
// the loop. A failure is left for the next read to meet.
void BulkTlsStream::State::takeRest() {
  error_code ec;
  auto ready = std::min(next.socket().available(ec), kBatchWithRecords);
  if (ready == 0) return;
  auto rest = arriving.prepare(ready);
  auto bytes = next.socket().read_some(rest, ec);
  if (bytes > 0) BIO_write(received, rest.data(), static_cast<int>(bytes));
}

// Decrypts what is at hand into `into`. A failure after some plaintext waits for the next
// read, and stays: a TLS stream that failed or was closed reads no further.
error_code BulkTlsStream::State::decrypt(asio::mutable_buffer into, std::size_t& taken) {
  auto* bytes = static_cast<char*>(into.data());
  while (taken < into.size() && !readFailure && decryptable()) {
    ERR_clear_error();
    auto room = static_cast<int>(std::min<std::size_t>(into.size() - taken, INT_MAX));
    auto result = SSL_read(ssl.get(), bytes + taken, room);
    if (result > 0) {
      taken += static_cast<std::size_t>(result);
      continue;
    }
    auto reason = SSL_get_error(ssl.get(), result);
    if (reason != SSL_ERROR_WANT_READ) readFailure = sslError(reason);
    break;
  }
  // Reading can call for an answer: a key update's, or an alert.
  if (BIO_ctrl_pending(produced) > 0) send();
  return taken > 0 ? error_code() : readFailure;
}

// Whether SSL_read has anything to work on. Asked with nothing, it would only say
// "want read", at the cost of a few calls into OpenSSL for every message. The peer's
// close_notify needs no case of its own: the read that meets it stores eof.
bool BulkTlsStream::State::decryptable() const {
  return BIO_ctrl_pending(received) > 0 || SSL_has_pending(ssl.get()) == 1;
}

// The connection ended: cleanly only once the peer has said close_notify.
error_code BulkTlsStream::State::endOfStream(error_code ec) const {
  if (ec != asio::error::eof) return ec;
  if (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) return ec;
  return asio::ssl::error::stream_truncated;
}

void BulkTlsStream::State::write(error_code ec, std::size_t bytes, Completion handler) {
  if (!ec) ec = failure;
  if (ec) return complete(std::move(handler), ec, 0);
  waiters.push_back({std::move(handler), bytes});
  send();
}

void BulkTlsStream::State::send() {
  if (sending) return;
  if (failure || BIO_ctrl_pending(produced) == 0) {
    if (failure) (void)BIO_reset(produced);
    auto released = std::move(waiters);
    waiters.clear();
    for (auto& waiter : released)
      complete(std::move(waiter.handler), failure, failure ? 0 : waiter.bytes);
    return;
  }
  takeAll(produced, outgoing);
  sending = true;
  auto finished = std::move(waiters);
  waiters.clear();
  asio::async_write(
      next, outgoing.data(), TransferWhole(),
      [self = shared_from_this(), finished = std::move(finished)](
          error_code ec, std::size_t) mutable { self->sent(ec, std::move(finished)); });
}

void BulkTlsStream::State::sent(error_code ec, std::vector<Waiter> finished) {
  sending = false;
  outgoing.clear();
  if (outgoing.capacity() > kBatchWithRecords) outgoing.shrink_to_fit();
  if (ec) failure = ec;
  for (auto& waiter : finished) std::move(waiter.handler)(ec, ec ? 0 : waiter.bytes);
  if (!waiters.empty() || BIO_ctrl_pending(produced) > 0) send();
}

void BulkTlsStream::State::shutdown(beast::role_type role, Shutdown handler) {
  ERR_clear_error();
  SSL_shutdown(ssl.get());
  auto closed = [self = shared_from_this(), role, handler = std::move(handler)](
                    error_code ec, std::size_t) mutable {
    if (ec) return self->teardownConnection(role, ec, std::move(handler));
    self->awaitClose(role, std::move(handler));
  };
  waiters.push_back({Completion(std::move(closed)), 0});
  send();
}

// Reads, dropping any data still on its way, until the peer's close_notify or the end.
void BulkTlsStream::State::awaitClose(beast::role_type role, Shutdown handler) {
  if (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN)
    return teardownConnection(role, {}, std::move(handler));
  scratch.resize(kScratchBytes);
  auto closing = [self = shared_from_this(), role, handler = std::move(handler)](
                     error_code ec, std::size_t) mutable {
    if (!ec) return self->awaitClose(role, std::move(handler));
    self->scratch = std::string();
    self->teardownConnection(role, ec, std::move(handler));
  };
  read(asio::buffer(scratch), Completion(std::move(closing)));
}

// The TCP connection ends as under a plain WebSocket; the TLS close's failure comes first.
void BulkTlsStream::State::teardownConnection(beast::role_type role, error_code closeError,
                                              Shutdown handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, next, [closeError, handler = std::move(handler)](error_code ec) mutable {
    std::move(handler)(closeError ? closeError : ec);
  });
}

void BulkTlsStream::State::complete(Completion handler, error_code ec, std::size_t bytes) {
  asio::post(next.get_executor(), beast::bind_front_handler(std::move(handler), ec, bytes));
}

}  // namespace kiv

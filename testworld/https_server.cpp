/*
 * Runs an HTTP or HTTPS server as coroutines on one executor: the accept loop starts a session per
 * connection, which does the TLS handshake if there is a certificate and then reads requests one
 * after another. Each request is recorded first. On TLS it is then offered to the upgrade handler
 * and the stream handler, and what they leave goes to the request handler, whose answer is written
 * at the set pace. The mutex guards what other threads may read or set meanwhile, such as the
 * records, notes, pace and socket list.
 */
#include "https_server.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <future>
#include <sstream>

namespace kiv::testworld {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;  // tests send bodies of several megabytes

// Asio's sockets are inherited by every child: a Chromium that a test starts would
// keep the world's ports and connections open after the world closed them.
void closeOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The answer takes over the request's HTTP version and keep-alive wish, and serve() later reads
// that wish back to decide whether to close. prepare_payload() comes last because it derives
// Content-Length from the body.
ServerResponse textResponse(const ServerRequest& request, http::status status,
                            const std::string& contentType, std::string body) {
  ServerResponse response{status, request.version()};
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

std::shared_ptr<HttpsServer> HttpsServer::start(asio::any_io_executor executor,
                                                const std::string& address, unsigned short port,
                                                const IssuedCertificate* certificate,
                                                RequestHandler handler) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr before the accept loop runs, since that calls shared_from_this().
  auto server =
      std::shared_ptr<HttpsServer>(new HttpsServer(executor, address, std::move(handler)));
  if (certificate) {
    server->tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    server->tls_->use_certificate_chain(asio::buffer(certificate->certificatePem));
    server->tls_->use_private_key(asio::buffer(certificate->privateKeyPem),
                                  asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  server->acceptor_.open(endpoint.protocol());
  closeOnExec(server->acceptor_.native_handle());
  // Takes effect only if set before bind(); it lets a restarted server take a port whose old
  // connections linger in TIME_WAIT.
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true));
  server->acceptor_.bind(endpoint);
  server->acceptor_.listen();
  // Read back from the socket, because port 0 makes the system choose a free one.
  server->port_ = server->acceptor_.local_endpoint().port();
  asio::co_spawn(executor, server->acceptLoop(), asio::detached);
  return server;
}

HttpsServer::HttpsServer(asio::any_io_executor executor, std::string address,
                         RequestHandler handler)
    : executor_(executor),
      address_(std::move(address)),
      handler_(std::move(handler)),
      acceptor_(executor) {}

void HttpsServer::stop() {
  // Done on the server's thread, and waited for, so that the port is free on return.
  std::promise<void> stopped;
  // Runs inline when the caller is already on the executor's thread; otherwise that thread must be
  // running, or the wait below never ends. Capturing the promise by reference works because this
  // function does not return before it is set.
  asio::dispatch(executor_, [&stopped, self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    std::lock_guard lock(self->mutex_);
    // Set under the same lock as the walk over the sockets, so a session that registers later sees
    // it and quits.
    self->stopped_ = true;
    for (auto& weak : self->sockets_) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
}

std::vector<SeenRequest> HttpsServer::seenRequests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t HttpsServer::openConnections() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (auto& weak : sockets_) {
    if (auto socket = weak.lock(); socket && socket->is_open()) ++open;
  }
  return open;
}

void HttpsServer::setPace(LinkPace pace) {
  std::lock_guard lock(mutex_);
  pace_ = pace;
}

// Sends the answer in slices and sleeps after each until the link would have carried it. At 65536
// bytes per second a 16 KiB slice takes 250 ms; if two connections share the link and each sends
// one slice at once, the later one finishes after 500 ms.
template <class Stream>
asio::awaitable<boost::system::error_code> HttpsServer::writeAnswer(
    Stream& stream, ServerResponse& response, std::chrono::steady_clock::time_point& link) {
  LinkPace pace;
  {
    // The pace is copied so that the lock is not held across a co_await; a change made during an
    // answer applies from the next one.
    std::lock_guard lock(mutex_);
    pace = pace_;
  }
  asio::steady_timer wait(executor_);
  if (pace.beforeAnswer.count() > 0) {
    wait.expires_after(pace.beforeAnswer);
    co_await wait.async_wait(kAsTuple);
  }
  std::ostringstream wire;
  wire << response;
  auto bytes = std::move(wire).str();
  bytesSent_ += bytes.size();
  // The shared time is used without the lock, so every writeAnswer() must run on the server's one
  // thread.
  auto& freeAt = pace.shared ? sharedLink_ : link;
  constexpr std::size_t kSlice = 16 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    auto part = std::min(kSlice, bytes.size() - at);
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(bytes.data() + at, part), kAsTuple);
    if (error) co_return error;
    // No rate means no waiting, and also keeps the division below from dividing by zero.
    if (!pace.bytesPerSecond) continue;
    // Each slice takes its time on the link, after what is ahead of it there.
    auto takes = std::chrono::microseconds(1'000'000 * part / pace.bytesPerSecond);
    // Starting from now when the link has been idle means that idle time earns no credit for a
    // later burst.
    freeAt = std::max(freeAt, std::chrono::steady_clock::now()) + takes;
    wait.expires_at(freeAt);
    co_await wait.async_wait(kAsTuple);
  }
  co_return boost::system::error_code{};
}

void HttpsServer::setStreamHandler(StreamHandler handler) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(handler);
}

void HttpsServer::note(std::string line) {
  std::lock_guard lock(mutex_);
  notes_.push_back(std::move(line));
}

std::vector<std::string> HttpsServer::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

void HttpsServer::record(SeenRequest seen) {
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

asio::awaitable<void> HttpsServer::acceptLoop() {
  // Keeps the server alive for as long as the loop runs, which is until an accept fails, as it
  // does once stop() closes the acceptor.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(executor_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpsServer::session(tcp::socket socket) {
  auto self = shared_from_this();
  closeOnExec(socket.native_handle());
  boost::system::error_code ignored;
  // Without this, Nagle's algorithm could hold back small writes and blur the pacing.
  socket.set_option(tcp::no_delay(true), ignored);
  int connection = 0;
  {
    std::lock_guard lock(mutex_);
    connection = ++accepted_;
  }
  if (!tls_) {
    // This coroutine owns the socket and the list holds only a weak pointer, so an entry expires
    // when the session ends.
    auto plain = std::make_shared<tcp::socket>(std::move(socket));
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
      sockets_.push_back(plain);
    }
    co_await serve(*plain, "", connection);
    co_return;
  }
  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
  {
    std::lock_guard lock(mutex_);
    if (stopped_) co_return;
    // The pointer shares ownership of the whole TLS stream but points at the TCP socket inside it,
    // so both kinds of connection fit one list. It is registered before the handshake so that
    // stop() can also cut off a client that stalls there.
    sockets_.emplace_back(std::shared_ptr<tcp::socket>(stream, &stream->next_layer()));
  }
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (ec) co_return;
  const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serve(*stream, sni ? sni : "", connection);
}

template <class Stream>
asio::awaitable<void> HttpsServer::serve(Stream& stream, std::string serverName, int connection) {
  // Lives as long as the connection, because a read may take in bytes of the next request; a
  // buffer made per request would lose them.
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point link;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (readError) co_return;
    ServerRequest request = parser.release();
    boost::system::error_code ignored;
    auto& socket = stream.lowest_layer();
    SeenRequest seen{serverName, std::string(request[http::field::host]),
                     std::string(request.target()),
                     socket.local_endpoint(ignored).address().to_string(), connection};
    seen.origin = std::string(request[http::field::origin]);
    // Looked up with find() because operator[] gives an empty string both for a missing header and
    // for an empty one.
    auto cookie = request.find(http::field::cookie);
    if (cookie != request.end()) seen.cookie = std::string(cookie->value());
    seen.method = std::string(request.method_string());
    seen.body = request.body();
    seen.contentType = std::string(request[http::field::content_type]);
    seen.userAgent = std::string(request[http::field::user_agent]);
    seen.authorization = std::string(request[http::field::authorization]);
    seen.clientTag = std::string(request["X-Client-Tag"]);
    seen.acceptEncoding = std::string(request[http::field::accept_encoding]);
    seen.acceptLanguage = std::string(request[http::field::accept_language]);
    seen.clientHints =
        std::string(request["sec-ch-ua"]) + " " + std::string(request["sec-ch-ua-platform"]);
    seen.fetchMetadata = std::string(request["sec-fetch-site"]) + " " +
                         std::string(request["sec-fetch-mode"]) + " " +
                         std::string(request["sec-fetch-dest"]);
    record(seen);
    // Both handlers take a TlsSocket, so this block would not compile for a plain socket.
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      if (upgrade_ && boost::beast::websocket::is_upgrade(request)) {
        co_await upgrade_(*this, stream, request, seen);
        co_return;
      }
      StreamHandler streamHandler;
      {
        // Copied so that it can be awaited without the lock, even if another thread replaces the
        // handler meanwhile.
        std::lock_guard lock(mutex_);
        streamHandler = stream_;
      }
      if (streamHandler && co_await streamHandler(stream, request, seen)) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
    std::optional<ServerResponse> answer;
    try {
      answer = co_await handler_(request, seen);
    } catch (const std::exception&) {
      // Dropped below, unanswered.
    }
    // Closes the TCP socket directly, without a TLS close, so the client sees the connection end
    // with no HTTP answer.
    if (!answer) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    auto& response = *answer;
    auto writeError = co_await writeAnswer(stream, response, link);
    if (writeError || !response.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

}  // namespace kiv::testworld

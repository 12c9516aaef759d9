#include "platform/http/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/text.hpp"
#include "platform/http/content_decoding.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The connections of one origin: idle ones ready for reuse, a count of busy
// ones, the requests waiting for a free slot, and while a connection is being
// opened ahead of its first request, what that request waits on.
struct HttpClient::OriginPool {
  std::deque<std::unique_ptr<Connection>> idle;
  // Counts leases, including those whose connection is still being opened.
  std::size_t busy = 0;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters;
  std::shared_ptr<asio::steady_timer> openingAhead;
};

// Has no destructor that returns the slot: whoever fills in `pool` and raises `busy` must pass the
// lease to release() on every way out.
struct HttpClient::Lease {
  std::shared_ptr<OriginPool> pool;
  std::unique_ptr<Connection> connection;
  bool reused = false;
};

namespace {

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL, if it is one this client can fetch: http or https, with a host.
std::optional<Url> httpUrl(const std::string& text) {
  auto url = Url::parse(text);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https"))
    return std::nullopt;
  return url;
}

// Waits until `signal`, a timer that never expires, is cancelled; an abort of
// the request cancels it too.
asio::awaitable<void> awaitSignal(std::shared_ptr<asio::steady_timer> signal, AbortState& abort) {
  abort.action = [signal] { signal->cancel(); };
  co_await signal->async_wait(kAsTuple);
  abort.action = nullptr;
}

// A receive time-out is a time without bytes: an exchange that keeps moving
// is never cut, one silent for `limit` fails.
void armSilenceDeadline(std::shared_ptr<Timer> deadline, std::shared_ptr<AbortState> abort,
                        Clock::duration limit) {
  deadline->expires_at(abort->lastProgress + limit);
  deadline->async_wait([deadline, abort, limit](boost::system::error_code ec) {
    if (ec) return;
    if (Clock::now() - abort->lastProgress < limit)
      return armSilenceDeadline(deadline, abort, limit);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    abort->abort(HttpFailure::timedOut, "timed out after " + std::to_string(millis) + " ms");
  });
}

std::string hostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty() && url.effectivePort() != (url.isSecure() ? 443 : 80))
    host += ":" + url.port;
  return host;
}

Connection::Request buildRequest(const HttpRequest& request, const Url& url) {
  Connection::Request out{http::string_to_verb(request.method), url.target(), 11};
  if (out.method() == http::verb::unknown) out.method_string(request.method);
  out.set(http::field::host, hostHeader(url));
  out.set(http::field::user_agent, "Kestrune");
  out.set(http::field::accept_encoding, kAcceptedEncodings);
  for (const auto& [name, value] : request.headers) out.set(name, value);
  out.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    out.prepare_payload();
  }
  out.keep_alive(true);
  return out;
}

HttpResponse toResponse(const Connection::ResponseParser::value_type& message, const Url& url) {
  HttpResponse response;
  response.status = message.result_int();
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    // Repeated fields, such as several Set-Cookie lines, stay separate entries in the order
    // received.
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  response.url = url.toString();
  return response;
}

// A kept-alive connection may have been closed by the server while idle; such a
// failure before any answer arrived is worth one more try on a new connection,
// as long as that cannot make the server act twice.
bool isStaleConnectionError(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// Requests the server may receive twice without harm. PUT and DELETE are left
// out on purpose: a site's handlers for them are not to be trusted to be idempotent.
bool isSafeToRepeat(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor executor,
                                               HttpClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(executor), std::move(options)));
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      sweepTimer_(std::make_shared<Timer>(executor_)) {}

HttpClient::~HttpClient() {
  sweepTimer_->cancel();
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  auto self = shared_from_this();
  auto url = httpUrl(request.url);
  if (!url) co_return HttpResult::failed(HttpFailure::invalidUrl, "invalid URL: " + request.url);
  auto abort = std::make_shared<AbortState>();
  auto deadline = std::make_shared<Timer>(executor_);
  if (request.timeout) armSilenceDeadline(deadline, abort, *request.timeout);
  if (request.cancel) {
    if (request.cancel->cancelled())
      co_return HttpResult::failed(HttpFailure::cancelled, "cancelled");
    request.cancel->onCancel([abort] { abort->abort(HttpFailure::cancelled, "cancelled"); });
  }

  HttpResult result;
  bool written = false;  // by any hop: a redirect means the first one reached the server
  for (int hop = 0;; ++hop) {
    result = co_await sendOnce(request, *url, abort);
    written = written || result.requestWritten;
    if (!result.ok() || !request.followRedirects || !isRedirect(result.response->status)) break;
    auto location = result.response->header("Location");
    if (!location || hop >= request.maxRedirects) break;
    auto next = url->resolve(*location);
    if (!next || (next->scheme != "http" && next->scheme != "https")) break;
    unsigned status = result.response->status;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      // The body is gone, and with it what described it.
      std::erase_if(request.headers, [](const auto& header) {
        auto name = toLower(header.first);
        return name == "content-type" || name == "content-length" || name == "content-encoding";
      });
    }
    // What the caller's credentials were for one origin is not handed to another.
    if (next->origin() != url->origin()) {
      std::erase_if(request.headers, [](const auto& header) {
        auto name = toLower(header.first);
        return name == "authorization" || name == "cookie" || name == "proxy-authorization";
      });
    }
    url = next;
  }
  deadline->cancel();
  if (request.cancel) request.cancel->onCancel(nullptr);
  result.requestWritten = written;
  co_return result;
}

asio::awaitable<HttpResult> HttpClient::sendOnce(const HttpRequest& request, const Url& url,
                                                 AbortPtr abortPtr) {
  AbortState& abort = *abortPtr;
  auto wire = buildRequest(request, url);
  bool written = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Lease lease;
    try {
      lease = co_await acquire(url, abortPtr);
    } catch (const std::exception& e) {
      if (abort.aborted()) co_return HttpResult::failed(abort.kind, abort.reason, written);
      co_return HttpResult::failed(HttpFailure::connectFailed, e.what(), written);
    }
    Connection* connection = lease.connection.get();
    abort.action = [connection] { connection->close(); };
    Connection::ResponseParser parser;
    parser.body_limit(options_.bodyLimit);
    parser.header_limit(64 * 1024);
    if (request.method == "HEAD") parser.skip(true);

    auto [ec, sent] = co_await connection->write(wire, abort);
    written = written || sent > 0;
    if (!ec) ec = co_await connection->read(parser, abort);
    abort.action = nullptr;
    if (!ec && !abort.aborted()) {
      bool reusable = parser.is_done() && parser.get().keep_alive();
      auto response = toResponse(parser.get(), url);
      release(lease, reusable);
      if (auto undecodable = decodeResponseBody(response, options_.bodyLimit))
        co_return HttpResult::failed(HttpFailure::undecodable, *undecodable, true);
      co_return HttpResult{std::move(response), {}, true, HttpFailure::none};
    }
    release(lease, false);
    if (abort.aborted()) co_return HttpResult::failed(abort.kind, abort.reason, written);
    bool retry = lease.reused && isStaleConnectionError(ec) && !parser.got_some() &&
                 (sent == 0 || isSafeToRepeat(request.method));
    if (!retry)
      co_return HttpResult::failed(HttpFailure::exchangeFailed, "request failed: " + ec.message(),
                                   written);
  }
  co_return HttpResult::failed(HttpFailure::exchangeFailed, "request failed: connection closed",
                               written);
}

asio::awaitable<std::string> HttpClient::dialTarget(const Url& url) {
  if (!options_.chooseDialTarget) co_return url.host;
  co_return co_await options_.chooseDialTarget(url);
}

// Connections are kept per origin and address: when a host's address changes,
// no request goes on over a connection to the old one.
std::shared_ptr<HttpClient::OriginPool> HttpClient::poolFor(const Url& url,
                                                            const std::string& dialHost) {
  auto& pool = pools_[url.origin() + " @" + dialHost];
  if (!pool) pool = std::make_shared<OriginPool>();
  return pool;
}

asio::awaitable<std::optional<std::string>> HttpClient::preconnect(std::string target) {
  auto self = shared_from_this();
  auto url = httpUrl(target);
  if (!url) co_return "invalid URL: " + target;
  std::string dialHost = co_await dialTarget(*url);
  auto pool = poolFor(*url, dialHost);
  if (!pool->idle.empty() || pool->busy > 0) co_return std::nullopt;
  pool->openingAhead =
      std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  Lease lease{pool, nullptr, false};
  ++pool->busy;
  std::optional<std::string> failure;
  auto abort = std::make_shared<AbortState>();
  try {
    lease.connection = co_await openConnection(*url, dialHost, abort);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  release(lease, !failure);
  std::exchange(pool->openingAhead, nullptr)->cancel();
  co_return failure;
}

asio::awaitable<HttpClient::Lease> HttpClient::acquire(const Url& url, AbortPtr abortPtr) {
  AbortState& abort = *abortPtr;
  std::string dialHost = co_await dialTarget(url);
  if (abort.aborted()) throw std::runtime_error(abort.reason);
  auto pool = poolFor(url, dialHost);
  while (pool->idle.empty() && pool->openingAhead) {
    co_await awaitSignal(pool->openingAhead, abort);
    if (abort.aborted()) throw std::runtime_error(abort.reason);
  }
  bool woken = false;
  while (pool->idle.empty() && pool->busy >= options_.maxConnectionsPerHost) {
    auto waiter =
        std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    // A request woken but beaten to its slot by a newcomer keeps its place at the head.
    if (woken)
      pool->waiters.push_front(waiter);
    else
      pool->waiters.push_back(waiter);
    co_await awaitSignal(waiter, abort);
    // release() takes the waiter it wakes off the queue: one still there was not woken.
    woken = std::erase(pool->waiters, waiter) == 0;
    if (abort.aborted()) {
      if (woken) wakeNextWaiter(*pool);  // the slot it was given goes on
      throw std::runtime_error(abort.reason);
    }
  }
  Lease lease{pool, nullptr, false};
  ++pool->busy;
  while (!pool->idle.empty()) {
    auto candidate = std::move(pool->idle.back());
    pool->idle.pop_back();
    if (Clock::now() - candidate->idleSince < options_.idleTimeout && candidate->readyForReuse()) {
      lease.connection = std::move(candidate);
      lease.reused = true;
      co_return lease;
    }
  }
  try {
    lease.connection = co_await openConnection(url, dialHost, abortPtr);
  } catch (...) {
    release(lease, false);
    throw;
  }
  co_return lease;
}

asio::awaitable<std::unique_ptr<Connection>> HttpClient::openConnection(const Url& url,
                                                                        std::string dialHost,
                                                                        AbortPtr abortPtr) {
  AbortState& abort = *abortPtr;
  auto connectDeadline = std::make_shared<Timer>(executor_);
  if (options_.connectTimeout) {
    connectDeadline->expires_after(*options_.connectTimeout);
    connectDeadline->async_wait([abortPtr](boost::system::error_code ec) {
      if (!ec) abortPtr->abort(HttpFailure::connectTimedOut, "connect timed out");
    });
  }
  auto* tls = url.isSecure() ? options_.tls.get() : nullptr;
  std::unique_ptr<Connection> connection;
  try {
    connection =
        co_await Connection::open(executor_, dialHost, url.effectivePort(), tls, url.host, abort);
  } catch (...) {
    connectDeadline->cancel();
    throw;
  }
  connectDeadline->cancel();
  co_return connection;
}

void HttpClient::release(Lease& lease, bool reusable) {
  if (!lease.pool) return;
  auto pool = std::move(lease.pool);
  --pool->busy;
  if (reusable && lease.connection && lease.connection->isOpen()) {
    lease.connection->idleSince = Clock::now();
    pool->idle.push_back(std::move(lease.connection));
    armSweeper();
  }
  lease.connection.reset();
  wakeNextWaiter(*pool);
}

// Off the queue as it is woken, so that two releases in a row wake two requests.
void HttpClient::wakeNextWaiter(OriginPool& pool) {
  if (pool.waiters.empty()) return;
  auto waiter = std::move(pool.waiters.front());
  pool.waiters.pop_front();
  waiter->cancel();
}

std::size_t HttpClient::openConnectionCount() const {
  std::size_t count = 0;
  for (const auto& [origin, pool] : pools_) count += pool->busy + pool->idle.size();
  return count;
}

// Busy connections are untouched and may still return to the pool when their request ends.
void HttpClient::closeIdleConnections() {
  for (auto& [origin, pool] : pools_) pool->idle.clear();
}

void HttpClient::armSweeper() {
  // One sweeper serves all pools; the flag keeps each release() from starting another.
  if (sweeping_) return;
  sweeping_ = true;
  asio::co_spawn(executor_, sweepIdle(), asio::detached);
}

// Closes kept-alive connections once they have been idle for the idle time-out.
asio::awaitable<void> HttpClient::sweepIdle() {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  auto timer = sweepTimer_;
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<Clock::time_point> earliest;
    auto now = Clock::now();
    for (auto& [origin, pool] : pools_) {
      std::erase_if(pool->idle,
                    [&](const auto& c) { return now - c->idleSince >= options_.idleTimeout; });
      for (const auto& c : pool->idle) {
        auto due = c->idleSince + options_.idleTimeout;
        if (!earliest || due < *earliest) earliest = due;
      }
    }
    if (!earliest) {
      sweeping_ = false;
      co_return;
    }
    timer->expires_at(*earliest);
    self.reset();
    auto [ec] = co_await timer->async_wait(kAsTuple);
    if (ec) co_return;
  }
}

}  // namespace kiv

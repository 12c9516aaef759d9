/*
 * Answers HTTPS requests either with a short fixed reply or with an endless chunked body fed by an
 * encoder. The server offers a request to answerStream first; a false result means nothing was
 * written, and the plain handler, answerRequest, replies instead. Once a stream is accepted, its
 * coroutine keeps the encoder alive, relays its output and marks the entry closed at the end. The
 * stream list, the encoder map and the stopped flag share one mutex, so other threads can read the
 * state while streams run.
 */
#include "cdn_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <future>
#include <optional>

#include "live_stream.hpp"

namespace kiv::testworld {
namespace asio = boost::asio;
// Makes an awaited operation hand back its error code as a value instead of throwing, so an
// ordinary disconnect reaches the cleanup that follows it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The stream a GET asks for: /live/<name>.flv, the name of letters, digits, '-' and '_'.
std::optional<std::string> streamName(const ServerRequest& request) {
  if (request.method() != http::verb::get) return std::nullopt;
  std::string target(request.target());
  // The query is cut off before matching: "/live/room-1.flv?x=1" becomes "/live/room-1.flv", which
  // yields "room-1".
  std::string path = target.substr(0, target.find('?'));
  const std::string prefix = "/live/", suffix = ".flv";
  // The length test comes first so that prefix and suffix cannot overlap and the name is never
  // empty: "/live/.flv" is 10 characters, exactly 6 + 4, and is refused.
  if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  auto name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  for (char c : name) {
    // The cast matters because isalnum is undefined for negative char values. Slashes and dots
    // fail here, so a name cannot span path segments.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  return name;
}

template <class Response>
void allowAnyPage(Response& response, const ServerRequest& request) {
  // Browsers refuse "*" on a request made with credentials, so a known origin is echoed by name.
  // The reply then differs per origin, and Vary keeps a cache from giving one origin's copy to
  // another.
  std::string origin(request[http::field::origin]);
  if (origin.empty()) {
    response.set(http::field::access_control_allow_origin, "*");
    return;
  }
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::access_control_allow_credentials, "true");
  response.set(http::field::vary, "Origin");
}

// A page of another origin inside the site's, as an advert is: it looks for
// whatever the shell adds to a page and calls every handler of its bridge
// by any road it finds, then tells its console what it found.
constexpr const char* kProbePage = R"(<!doctype html><title>probe</title><script>
  const handlers = ['kivLog', 'kivBoundFetch', 'kivRequestMatch', 'kivOnPlayerIframeReady', 'imageDebug',
                    'kivNavSync', 'promptExternal', 'kivPickImage', '__kivFullscreen', '__kivDevTools', '__kivAjax'];
  const found = Object.getOwnPropertyNames(window).filter(name => /^_*kiv/i.test(name));
  const patched = [['fetch', fetch], ['WebSocket', WebSocket], ['XMLHttpRequest.open', XMLHttpRequest.prototype.open],
                   ['XMLHttpRequest.send', XMLHttpRequest.prototype.send]]
      .filter(([, f]) => !String(f).includes('[native code]')).map(([name]) => name);
  const target = 'https://www.kivsite.test/prod-api/echo?from=probe';
  const calls = handlers.map((name, i) => {
    const args = name === 'kivNavSync' ? ['https://www.kivsite.test/from-probe'] : [target, 'POST', 'x', {}];
    if (window.kivBridge) return window.kivBridge.callHandler(name, ...args).then(v => name + ' answered', () => name + ' refused');
    if (typeof window.__kivBridgeSend === 'function')
      window.__kivBridgeSend(JSON.stringify({ id: i + 1, name: name, args: args }));
    return Promise.resolve(name + ' unreachable');
  });
  Promise.all(calls).then(results => console.log('probe ' + location.host + ' ' +
      JSON.stringify({ found: found, patched: patched, results: results })));
</script>)";

// The probe page is matched on the whole target, whatever the method, so a query string after it
// leads to the 404 below.
ServerResponse answerRequest(const ServerRequest& request) {
  if (request.target() == "/probe.html")
    return textResponse(request, http::status::ok, "text/html", kProbePage);
  if (request.method() == http::verb::options) {
    auto response = textResponse(request, http::status::no_content, "text/plain", "");
    allowAnyPage(response, request);
    response.set(http::field::access_control_allow_methods, "GET, OPTIONS");
    // The requested header names are echoed back as they came, which permits whatever the page
    // wants to send. With none asked for, the header is left out.
    std::string asked(request[http::field::access_control_request_headers]);
    if (!asked.empty()) response.set(http::field::access_control_allow_headers, asked);
    response.set(http::field::access_control_max_age, "600");
    return response;
  }
  // A stream that reaches this handler is one whose encoder did not start.
  auto response =
      streamName(request)
          ? textResponse(request, http::status::service_unavailable, "text/plain", "no encoder")
          : textResponse(request, http::status::not_found, "text/plain", "not found");
  allowAnyPage(response, request);
  return response;
}

// Copies the encoder's output to the viewer as chunks until either side ends.
asio::awaitable<void> relay(TlsSocket& socket, LiveStream& live) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    // The next read starts only after the previous write has finished, so a slow viewer slows the
    // reading and the buffer is never overwritten while being sent.
    auto [readError, size] = co_await live.output().async_read_some(asio::buffer(buffer), kAsTuple);
    // End of the encoder's output also arrives as an error. The closing zero-length chunk tells
    // the viewer that the body is complete; its own result is ignored because the relay ends
    // either way.
    if (readError) {
      co_await asio::async_write(socket, http::make_chunk_last(), kAsTuple);
      co_return;
    }
    // Each read becomes one chunk of just the bytes received: 1000 bytes go out under the size
    // line "3e8".
    auto [writeError, written] = co_await asio::async_write(
        socket, http::make_chunk(asio::buffer(buffer.data(), size)), kAsTuple);
    if (writeError) co_return;
  }
}

}  // namespace

std::shared_ptr<CdnServer> CdnServer::start(asio::any_io_executor executor,
                                            const std::string& address,
                                            const IssuedCertificate& certificate) {
  // The constructor is private, so make_shared cannot reach it.
  auto cdn = std::shared_ptr<CdnServer>(new CdnServer(executor));
  auto handler = [](const ServerRequest& request,
                    const SeenRequest&) -> asio::awaitable<ServerResponse> {
    co_return answerRequest(request);
  };
  cdn->server_ = HttpsServer::start(executor, address, 443, &certificate, handler);
  // The handler holds a weak pointer because the CDN owns the server that keeps the handler; a
  // strong one would form a cycle and neither would be freed. The locked pointer lives in the
  // coroutine, keeping the CDN alive for the whole stream.
  cdn->server_->setStreamHandler(
      [weak = std::weak_ptr<CdnServer>(cdn)](TlsSocket& socket, const ServerRequest& request,
                                             const SeenRequest& seen) -> asio::awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        co_return co_await self->answerStream(socket, request, seen);
      });
  return cdn;
}

asio::awaitable<bool> CdnServer::answerStream(TlsSocket& socket, const ServerRequest& request,
                                              const SeenRequest& seen) {
  auto self = shared_from_this();
  auto name = streamName(request);
  if (!name) co_return false;
  std::shared_ptr<LiveStream> live;
  try {
    live = std::make_shared<LiveStream>(executor_);
  } catch (const std::exception& e) {
    server_->note(std::string("stream ") + *name + " failed: " + e.what());
    co_return false;
  }
  std::size_t index = 0;
  {
    // Checking stopped_ and registering the encoder under one lock leaves no gap: either stop()
    // finds this encoder in the map, or this coroutine sees the flag and gives up.
    std::lock_guard lock(mutex_);
    if (stopped_) co_return false;
    // The index stays valid for the whole stream because entries are only ever appended to
    // streams_.
    index = streams_.size();
    streams_.push_back({*name, seen.localAddress, seen.serverName, seen.origin, live->pid()});
    encoders_[index] = live;
  }

  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "video/x-flv");
  head.set(http::field::cache_control, "no-cache");
  allowAnyPage(head, request);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  // Only the header goes out here; relay writes the chunks of the body by hand.
  auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, kAsTuple);
  if (!headError) co_await relay(socket, *live);
  // Runs even when the header or the relay failed, so the encoder is ended on each path. The mutex
  // is not held, since the coroutine may be suspended here.
  co_await live->end();

  std::lock_guard lock(mutex_);
  streams_[index].open = false;
  // After stop() has emptied the map this erases nothing, which is harmless.
  encoders_.erase(index);
  co_return true;
}

void CdnServer::stop() {
  server_->stop();
  // On the server's thread, where the streams read their encoders, and waited for.
  std::promise<void> stopped;
  // The promise can be captured by reference because this function waits until it is set. Called
  // from outside the executor's thread, the executor must still be running, or the wait would not
  // return.
  asio::dispatch(executor_, [&stopped, self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    self->stopped_ = true;
    for (auto& [index, live] : self->encoders_) {
      live->kill();
      self->streams_[index].open = false;
    }
    self->encoders_.clear();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

std::vector<CdnStream> CdnServer::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::size_t CdnServer::openStreams() const {
  std::lock_guard lock(mutex_);
  // Counts registered encoders, so a stream still counts while its encoder is being ended.
  return encoders_.size();
}

}  // namespace kiv::testworld

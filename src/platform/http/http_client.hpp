#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/url.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/http_message.hpp"

namespace kiv {

// Decides where a new connection for a URL is dialled: an address, or a host
// name for the system resolver. TLS still names the URL's host.
using DialTargetChooser = std::function<boost::asio::awaitable<std::string>(const Url& url)>;

struct HttpClientOptions {
  std::optional<Clock::duration> connectTimeout;
  Clock::duration idleTimeout = std::chrono::seconds(30);
  std::size_t maxConnectionsPerHost = 8;
  std::shared_ptr<boost::asio::ssl::context> tls;
  DialTargetChooser chooseDialTarget;  // empty: dial the URL's host
  std::size_t bodyLimit = 64 * 1024 * 1024;
};

// An HTTP/1.1 client with kept-alive connections pooled per origin. It never
// uses a proxy. Every failure comes back as HttpResult::error, never thrown.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> create(boost::asio::any_io_executor executor,
                                            HttpClientOptions options);
  ~HttpClient();

  boost::asio::awaitable<HttpResult> send(HttpRequest request);
  // Opens a connection to the URL's origin before anything is asked of it, and
  // keeps it for the first request there; a request that comes while it is
  // being opened waits for it rather than dial a second one. Does nothing when
  // the origin already has a connection. Gives the reason it failed, if it did.
  boost::asio::awaitable<std::optional<std::string>> preconnect(std::string url);

  // Connections open now, busy and idle, over all origins.
  std::size_t openConnectionCount() const;
  void closeIdleConnections();

 private:
  struct Lease;
  struct OriginPool;

  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);

  using AbortPtr = std::shared_ptr<AbortState>;
  boost::asio::awaitable<HttpResult> sendOnce(const HttpRequest& request, const Url& url,
                                              AbortPtr abort);
  boost::asio::awaitable<std::string> dialTarget(const Url& url);
  std::shared_ptr<OriginPool> poolFor(const Url& url, const std::string& dialHost);
  boost::asio::awaitable<Lease> acquire(const Url& url, AbortPtr abort);
  boost::asio::awaitable<std::unique_ptr<Connection>> openConnection(const Url& url,
                                                                     std::string dialHost,
                                                                     AbortPtr abortPtr);
  void release(Lease& lease, bool reusable);
  static void wakeNextWaiter(OriginPool& pool);
  boost::asio::awaitable<void> sweepIdle();
  void armSweeper();

  boost::asio::any_io_executor executor_;
  HttpClientOptions options_;
  std::map<std::string, std::shared_ptr<OriginPool>> pools_;
  bool sweeping_ = false;
  std::shared_ptr<Timer> sweepTimer_;
};

}  // namespace kiv

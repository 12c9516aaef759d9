#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainPage = websocket::stream<beast::tcp_stream>;
using TlsPage = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The Origin a page of the test site sends.
inline constexpr const char* kPageOrigin = "https://www.kivsite.test";

// This executable started again with `arguments` (a serving flag first), its
// console in `console`; it is ready once it has written `ready` on descriptor 3
// and closed it.
struct SelfProcess {
  pid_t pid = -1;
  std::string ready;
};
SelfProcess startSelfAs(std::vector<std::string> arguments, const std::filesystem::path& console);
// Ends a process startSelfAs started and waits for it.
void endSelfProcess(pid_t pid);
// The child's side: tells the parent it is ready, with `line`.
void reportReady(const std::string& line);

// The loopback proxy as the client runs it, but in a process of its own: the
// memory figures are then the proxy's alone, and it is scheduled apart from the
// pages and the echo server, as it is beside Chromium.
class ProxyProcess {
 public:
  // Starts this executable again as the proxy; returns once it listens.
  ProxyProcess(const std::filesystem::path& settingsFile, const std::filesystem::path& folder);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }
  // Resident memory of the proxy process now.
  std::size_t rssBytes() const;
  // Bytes the proxy's allocator has handed out and not had back: what the process
  // really holds, apart from what the allocator keeps for reuse.
  std::size_t heapInUseBytes() const;
  // Processor time the proxy process has used so far, user and system.
  double cpuSeconds() const;
  // How many lines of the proxy's console output contain `text`.
  int linesContaining(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string token_;
  std::filesystem::path console_;
};

// The child's side of ProxyProcess: the real KivWsProxy with a DNS service
// bootstrapped from the test world; reports "<port> <token>" on descriptor 3 and
// serves until SIGTERM.
int serveProxy(const std::filesystem::path& settingsFile, const std::filesystem::path& folder);
inline constexpr const char* kServeProxyFlag = "--serve-proxy";

// A page's socket set up as a browser sets up its own: no Nagle, every message
// one frame, written from a buffer large enough for it.
struct PageOptions {
  std::size_t writeBuffer = 4096;
};

// ws://127.0.0.1:<port>/kiv-ws?target=<url>&token=<token>, as the page patch writes it.
asio::awaitable<std::unique_ptr<PlainPage>> openProxiedPage(unsigned short port, std::string token,
                                                            std::string url, PageOptions options);
// The socket the patch leaves alone: wss straight to `address`, naming the URL's host.
asio::awaitable<std::unique_ptr<TlsPage>> openDirectPage(std::string address,
                                                         asio::ssl::context& tls, std::string url,
                                                         PageOptions options);

struct Received {
  boost::system::error_code error;
  std::string data;
  bool binary = false;
};

template <class Page>
asio::awaitable<boost::system::error_code> sendMessage(Page& page, const std::string& data,
                                                       bool binary);
template <class Page>
asio::awaitable<Received> receiveMessage(Page& page);
template <class Page>
asio::awaitable<void> closePage(Page& page);

// The value below which a share `p` (0..1) of the samples lie.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);
std::string megabytes(std::size_t bytes);

// Runs `work` on `context` to its end and rethrows what escaped it.
void runToEnd(asio::io_context& context, asio::awaitable<void> work);

}  // namespace kiv::bench

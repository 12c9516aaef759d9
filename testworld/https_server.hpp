#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_ca.hpp"

namespace kiv::testworld {

namespace http = boost::beast::http;
using ServerRequest = http::request<http::string_body>;
using ServerResponse = http::response<http::string_body>;

// What the server saw of one request.
struct SeenRequest {
  std::string serverName;  // SNI, empty when the client sent none
  std::string host;        // the Host header
  std::string target;
  std::string localAddress;
  int connection = 0;                 // which accepted connection carried it, counted from 1
  std::string origin;                 // the Origin header, empty when absent
  std::optional<std::string> cookie;  // the Cookie header, when sent
  std::string method;
  std::string body;            // byte for byte
  std::string contentType;     // empty when absent
  std::string userAgent;       // empty when absent
  std::string authorization;   // empty when absent
  std::string clientTag;       // X-Client-Tag, a header of the page's own; empty when absent
  std::string acceptEncoding;  // empty when absent
  // What the request says of the browser and of where it stands to its page:
  // Accept-Language, the client hints' brands, and Sec-Fetch-Site/Mode/Dest.
  std::string acceptLanguage;
  std::string clientHints;
  std::string fetchMetadata;  // "site mode dest"
};

// A handler that throws makes the server drop the connection without an answer,
// as a server does that crashes while handling a request.
using RequestHandler =
    std::function<boost::asio::awaitable<ServerResponse>(const ServerRequest&, const SeenRequest&)>;

class HttpsServer;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// Takes over a TLS connection whose request asks for a WebSocket upgrade; the
// connection ends when it returns.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    HttpsServer&, TlsSocket&, const ServerRequest&, const SeenRequest&)>;
// Answers a request by writing to the TLS connection itself, for a body made as it
// is sent. Gives false, having written nothing, to leave the request to the request
// handler; after true the connection ends.
using StreamHandler = std::function<boost::asio::awaitable<bool>(TlsSocket&, const ServerRequest&,
                                                                 const SeenRequest&)>;

// A slow link in front of the server: answers wait `beforeAnswer`, then go out
// at `bytesPerSecond` on each connection, or on one link they all share.
struct LinkPace {
  std::size_t bytesPerSecond = 0;  // 0: as fast as the socket takes them
  std::chrono::milliseconds beforeAnswer{0};
  bool shared = false;
};

// A small HTTPS (or plain HTTP) server on one address and port, for the test world.
class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  // Without a certificate the server speaks plain HTTP.
  static std::shared_ptr<HttpsServer> start(boost::asio::any_io_executor executor,
                                            const std::string& address, unsigned short port,
                                            const IssuedCertificate* certificate,
                                            RequestHandler handler);

  unsigned short port() const { return port_; }
  const std::string& address() const { return address_; }
  // Stops accepting and closes every open connection.
  void stop();

  std::vector<SeenRequest> seenRequests() const;

  // Set before the server's thread runs.
  void setUpgradeHandler(UpgradeHandler handler) { upgrade_ = std::move(handler); }
  // May be set while the server runs.
  void setStreamHandler(StreamHandler handler);
  // Lines a handler wrote down for tests, such as how a WebSocket session ended.
  void note(std::string line);
  std::vector<std::string> notes() const;
  std::size_t openConnections() const;
  // May be set while the server runs; applies to answers begun after it.
  void setPace(LinkPace pace);
  // Bytes of the answers written so far, heads included.
  std::size_t bytesSent() const { return bytesSent_; }

 private:
  HttpsServer(boost::asio::any_io_executor executor, std::string address, RequestHandler handler);
  boost::asio::awaitable<void> acceptLoop();
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream, std::string serverName, int connection);
  // Writes the answer as the pace allows; `link` is when the connection's own link is free.
  template <class Stream>
  boost::asio::awaitable<boost::system::error_code> writeAnswer(
      Stream& stream, ServerResponse& response, std::chrono::steady_clock::time_point& link);
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  void record(SeenRequest seen);

  boost::asio::any_io_executor executor_;
  std::string address_;
  unsigned short port_ = 0;
  RequestHandler handler_;
  UpgradeHandler upgrade_;
  StreamHandler stream_;
  std::vector<std::string> notes_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
  bool stopped_ = false;
  int accepted_ = 0;
  LinkPace pace_;
  std::chrono::steady_clock::time_point sharedLink_;  // on the server's thread
  std::atomic<std::size_t> bytesSent_{0};
};

ServerResponse textResponse(const ServerRequest& request, http::status status,
                            const std::string& contentType, std::string body);

}  // namespace kiv::testworld

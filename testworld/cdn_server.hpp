#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.hpp"

namespace kiv::testworld {

class LiveStream;

// One stream the CDN answered.
struct CdnStream {
  std::string name;          // <name> of /live/<name>.flv
  std::string localAddress;  // the address the request arrived on
  std::string serverName;    // SNI
  std::string origin;        // the Origin header, empty when absent
  pid_t encoder = -1;
  bool open = true;  // false once the stream has ended and its encoder is reaped
};

// The live streams' CDN, an HTTPS server on an address of its own:
//   GET /live/<name>.flv  an HTTP-FLV live stream (LiveStream) sent chunked as it is
//                         made, until the viewer goes away or the server stops; 503
//                         when the encoder cannot start
//   OPTIONS               a CORS preflight answer, on every path
//   anything else         404
// Every answer lets any page read it: Access-Control-Allow-Origin echoes the Origin, or is *.
class CdnServer : public std::enable_shared_from_this<CdnServer> {
 public:
  static std::shared_ptr<CdnServer> start(boost::asio::any_io_executor executor,
                                          const std::string& address,
                                          const IssuedCertificate& certificate);

  const std::string& address() const { return server_->address(); }
  HttpsServer& server() const { return *server_; }
  // Closes every connection, and has every stream's encoder killed and reaped, before it returns.
  void stop();

  // Every stream answered, in order.
  std::vector<CdnStream> streams() const;
  std::size_t openStreams() const;

 private:
  explicit CdnServer(boost::asio::any_io_executor executor) : executor_(executor) {}
  boost::asio::awaitable<bool> answerStream(TlsSocket& socket, const ServerRequest& request,
                                            const SeenRequest& seen);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<HttpsServer> server_;
  mutable std::mutex mutex_;
  std::vector<CdnStream> streams_;
  std::map<std::size_t, std::shared_ptr<LiveStream>>
      encoders_;  // by index into streams_, while open
  bool stopped_ = false;
};

}  // namespace kiv::testworld

#pragma once

#include <memory>
#include <string>

#include "https_server.hpp"
#include "test_ca.hpp"

namespace kiv::test {

// A server for the site's names whose certificate comes from a CA that no one
// trusts. Its page would call back at once, so any request it sees means that
// something went past the certificate.
class RogueSite {
 public:
  RogueSite(boost::asio::any_io_executor executor, const std::string& address,
            unsigned short port) {
    auto certificate =
        ca_.issue({"www.kivsite.test", "*.kivsite.test", "rogue.example", "localhost"}, {address});
    auto page =
        [](const testworld::ServerRequest& request,
           const testworld::SeenRequest&) -> boost::asio::awaitable<testworld::ServerResponse> {
      co_return testworld::textResponse(request, testworld::http::status::ok, "text/html",
                                        "<title>rogue</title><script>fetch('/ran')</script>");
    };
    server_ = testworld::HttpsServer::start(std::move(executor), address, port, &certificate, page);
  }
  ~RogueSite() { server_->stop(); }

  testworld::HttpsServer& server() const { return *server_; }
  std::size_t requestsSeen() const { return server_->seenRequests().size(); }

 private:
  testworld::TestCa ca_;
  std::shared_ptr<testworld::HttpsServer> server_;
};

}  // namespace kiv::test

/*
 * Starts the test world's two HTTPS servers and gives them their handlers. The main site's handler
 * goes down an ordered list of routes and the first that fits answers: some paths are first
 * rewritten to page files, then come fixed answers, answerSiteApi and answerHeavyPage, and last
 * the files of the site's folder or a 404. Upgrades and streamed bodies go to answerSiteWebSocket
 * and answerSiteFlow, set on the same server as handlers of their own. Pages are read from disk
 * for each request, so a changed file shows without a restart.
 */
#include "site_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "heavy_page.hpp"
#include "site_api.hpp"
#include "site_flow.hpp"
#include "site_websocket.hpp"

namespace kiv::testworld {
namespace asio = boost::asio;

namespace {

// Goes by the last extension, in lower case only: "app.min.js" counts as ".js", while "A.PNG" gets
// the general binary type.
std::string contentTypeOf(const std::filesystem::path& file) {
  auto extension = file.extension().string();
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".png") return "image/png";
  if (extension == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A file of the site's folder, when the path names one and stays inside it.
std::optional<std::filesystem::path> siteFile(const std::string& path) {
  // Refuses two dots anywhere, so a harmless name such as "a..b.js" is turned away too.
  if (path.find("..") != std::string::npos) return std::nullopt;
  // The leading slash has to go: joined with an absolute path, the folder would be dropped and the
  // path taken from the file system's root.
  auto file = std::filesystem::path(KIV_TESTWORLD_SITE_DIR) / path.substr(1);
  // With an error code to fill, the check doesn't throw when the path can't be examined; that
  // counts as no file, and so does a folder.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

ServerResponse fileResponse(const ServerRequest& request, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Needed although siteFile has checked its paths: the player library comes here unchecked, and a
  // file can vanish in between.
  if (!in) return textResponse(request, http::status::not_found, "text/plain", "not found");
  std::stringstream bytes;
  bytes << in.rdbuf();
  return textResponse(request, http::status::ok, contentTypeOf(file), bytes.str());
}

// Gives an empty text when the file can't be opened, unlike fileResponse, which answers 404.
std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The entry page, with the featured live match in its place when the site features one.
ServerResponse entryPage(const ServerRequest& request, bool featuredMatch) {
  auto site = std::filesystem::path(KIV_TESTWORLD_SITE_DIR);
  auto page = fileText(site / "index.html");
  static const std::string kPlace = "<!--featured-->";
  // Replaces the first marker only. Without a featured match it stays in the page, where the
  // browser takes it for an HTML comment and shows nothing.
  if (auto at = page.find(kPlace); featuredMatch && at != std::string::npos)
    page.replace(at, kPlace.size(), fileText(site / "featured.html"));
  return textResponse(request, http::status::ok, "text/html; charset=utf-8", page);
}

ServerResponse redirectTo(const ServerRequest& request, const std::string& location) {
  auto response = textResponse(request, http::status::found, "text/plain", "");
  response.set(http::field::location, location);
  return response;
}

}  // namespace

std::shared_ptr<HttpsServer> startSiteServer(asio::any_io_executor executor,
                                             const std::string& address, unsigned short port,
                                             const IssuedCertificate& certificate,
                                             const std::string& siteHost, bool featuredMatch) {
  // Captures by value, since the handler runs long after this function has returned and its
  // parameters are gone.
  auto handler = [executor, siteHost, featuredMatch](
                     const ServerRequest& request,
                     const SeenRequest& seen) -> asio::awaitable<ServerResponse> {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    // The single-page app answers its own routes with its page.
    if (path.rfind("/match/", 0) == 0 || path == "/news") path = "/index.html";
    if (path == "/") path = "/index.html";
    if (path == "/index.html") co_return entryPage(request, featuredMatch);
    // Has to stand before the next line, which would turn this path into the player's page if the
    // site's folder held no such file.
    if (path == "/player/mpegts.js") co_return fileResponse(request, KIV_TESTWORLD_PLAYER_LIBRARY);
    // Only the path changes here; the page itself is sent by the file lookup near the end, unless
    // a route between them answers first.
    if (path.rfind("/player/", 0) == 0 && !siteFile(path)) path = "/player/page.html";
    if (path == "/api/ping") {
      nlohmann::json body{{"code", 0}, {"host", seen.host}, {"sni", seen.serverName}};
      co_return textResponse(request, http::status::ok, "application/json", body.dump());
    }
    // Gets the request as it came, so the rewritten path above doesn't reach it.
    if (auto answer = answerSiteApi(request, seen)) co_return std::move(*answer);
    if (path == "/go-sub") {
      auto colon = seen.host.find(':');
      std::string port = colon == std::string::npos ? "" : seen.host.substr(colon);
      co_return redirectTo(request, "https://api." + siteHost + port + "/api/ping");
    }
    // A redirect chain that leaves the site on its second hop.
    if (path == "/go-away") co_return redirectTo(request, "/go-away-2");
    if (path == "/go-away-2") co_return redirectTo(request, "https://elsewhere.example/");
    if (path == "/slow") {
      // "/slow?ms=300" waits 300 ms. The timer suspends this request's coroutine alone, so others
      // are answered meanwhile.
      auto at = target.find("ms=");
      auto millis = at == std::string::npos ? 2000 : std::stoi(target.substr(at + 3));
      asio::steady_timer wait(executor, std::chrono::milliseconds(millis));
      co_await wait.async_wait(asio::use_awaitable);
      co_return textResponse(request, http::status::ok, "text/plain", "slow");
    }
    if (auto heavy = answerHeavyPage(request)) co_return std::move(*heavy);
    if (path == "/bench/many.html") {
      std::string page = "<!doctype html><title>many</title>";
      // A different n makes each image a URL of its own, so the browser has 200 to fetch and not
      // one to reuse. The pixel route ignores the query and sends the same image for all.
      for (int i = 0; i < 200; ++i)
        page += "<img src=\"/bench/pixel.svg?n=" + std::to_string(i) + "\">";
      co_return textResponse(request, http::status::ok, "text/html; charset=utf-8", page);
    }
    // Cross-origin isolated, so that the page's clock times a single socket round trip
    // (Chromium coarsens it to 100 us elsewhere, 5 us here).
    if (path == "/bench/isolated.html") {
      auto response = textResponse(request, http::status::ok, "text/html; charset=utf-8",
                                   "<!doctype html><title>isolated</title>");
      // Browsers isolate a page only when it has both of these headers.
      response.set("Cross-Origin-Opener-Policy", "same-origin");
      response.set("Cross-Origin-Embedder-Policy", "require-corp");
      co_return response;
    }
    if (path == "/bench/pixel.svg") {
      co_return textResponse(request, http::status::ok, "image/svg+xml",
                             R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)");
    }
    // Comes last, so a file with the same path as a route above is never sent.
    if (auto file = siteFile(path)) co_return fileResponse(request, *file);
    co_return textResponse(request, http::status::not_found, "text/plain", "not found");
  };
  auto server = HttpsServer::start(executor, address, port, &certificate, handler);
  server->setUpgradeHandler(answerSiteWebSocket);
  server->setStreamHandler(answerSiteFlow);
  return server;
}

std::shared_ptr<HttpsServer> startFixedSiteServer(asio::any_io_executor executor,
                                                  unsigned short port,
                                                  const IssuedCertificate& certificate) {
  auto handler = [](const ServerRequest& request,
                    const SeenRequest&) -> asio::awaitable<ServerResponse> {
    co_return textResponse(
        request, http::status::ok, "text/html; charset=utf-8",
        "<!doctype html><title>Kivsite fallback</title><h1>Kivsite (fixed site)</h1>");
  };
  return HttpsServer::start(executor, "127.0.0.1", port, &certificate, handler);
}

}  // namespace kiv::testworld

#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

class DnsService;

// Watches the site's own requests (its host and subdomains; not images, not
// media segments), main document included. Chromium sends them itself: its
// connections reach the bound address through the connect proxy, with the
// browser's own compression, cookies and streaming. Only answers the shell must
// repair (JSON, match details) are read whole on the way, and replaced when a
// repair changed them.
class WebViewBoundHostLoader {
 public:
  explicit WebViewBoundHostLoader(std::shared_ptr<DnsService> dns);

  bool shouldIntercept(const InterceptedRequest& request) const;
  // The page's answer instead of the one Chromium holds, or nothing: it passes.
  boost::asio::awaitable<std::optional<CustomResponse>> review(FetchedAnswer answer,
                                                               WebView::BodyReader readBody) const;

  static std::string _guessContentType(const std::string& url);
  static bool _isHeavyStreamUrl(const std::string& url);
  // Whether the answer may need a repair, so its body is read whole.
  static bool _mayRepair(const FetchedAnswer& answer);
  // The repaired answer's headers: its body goes to the page decoded, at its new length.
  static HeaderList _responseHeaders(const HeaderList& headers);

 private:
  std::shared_ptr<DnsService> dns_;
};

// The last main-document load the web view accepted; for the whole process.
struct MainDocumentLoads {
  std::optional<std::string> lastMainDocUrl;
  std::optional<Clock::time_point> lastMainDocLoadedAt;
};
MainDocumentLoads& mainDocumentLoads();

// Tells the web view to load the site's entry URL (or `url`), skipping a
// repeat of the same URL within 8 seconds unless forced. Never throws.
boost::asio::awaitable<void> loadMainDocument(DnsService& dns, std::shared_ptr<WebView> controller,
                                              std::optional<std::string> url = std::nullopt,
                                              bool force = false);
boost::asio::awaitable<void> loadBoundMainDocument(DnsService& dns,
                                                   std::shared_ptr<WebView> controller, bool force,
                                                   std::optional<std::string> url);
boost::asio::awaitable<void> loadBoundMainDocumentViaUrl(DnsService& dns,
                                                         std::shared_ptr<WebView> controller,
                                                         std::optional<std::string> url);
boost::asio::awaitable<void> loadDirectMainDocument(DnsService& dns,
                                                    std::shared_ptr<WebView> controller, bool force,
                                                    std::optional<std::string> url);
// Whether the main document was loaded from `url` less than 30 seconds ago.
bool mainDocLoadedRecently(const std::string& url);

}  // namespace kiv

#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "platform/http/http_message.hpp"

namespace kiv {

class DnsService;

// Serves the site's own requests (its host and subdomains; not images, not
// media segments) through the bound client, main document included, with
// their method and body, and repairs JSON answers on the way. Whatever answer
// arrives is the page's; a fetch that failed before the request went out, or a
// body Chromium would not hand over, leaves the request to the web view.
class WebViewBoundHostLoader {
 public:
  static constexpr auto kReceiveTimeout = std::chrono::seconds(30);

  explicit WebViewBoundHostLoader(std::shared_ptr<DnsService> dns);

  bool shouldIntercept(const InterceptedRequest& request) const;
  boost::asio::awaitable<std::optional<CustomResponse>> load(InterceptedRequest request) const;

  HeaderList _forwardHeaders(const HeaderList& headers) const;
  static std::string _guessContentType(const std::string& url);
  static bool _isHeavyStreamUrl(const std::string& url);

 private:
  // The custom response for the upstream answer; throws when it cannot be one.
  static CustomResponse answerOf(const std::string& url, HttpResponse response);

  std::shared_ptr<DnsService> dns_;
};

// The user agent every main-document navigation carries.
inline constexpr const char* kMainDocumentUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The last main-document load the web view accepted; for the whole process.
struct MainDocumentLoads {
  std::optional<std::string> lastMainDocUrl;
  std::optional<Clock::time_point> lastMainDocLoadedAt;
};
MainDocumentLoads& mainDocumentLoads();

// Tells the web view to load the site's entry URL (or `url`), skipping a
// repeat of the same URL within 8 seconds unless forced. Never throws.
boost::asio::awaitable<void> loadMainDocument(DnsService& dns, std::shared_ptr<ChromiumWebView> controller,
                                              std::optional<std::string> url = std::nullopt, bool force = false);
boost::asio::awaitable<void> loadBoundMainDocument(DnsService& dns, std::shared_ptr<ChromiumWebView> controller,
                                                   bool force, std::optional<std::string> url);
boost::asio::awaitable<void> loadBoundMainDocumentViaUrl(DnsService& dns,
                                                         std::shared_ptr<ChromiumWebView> controller,
                                                         std::optional<std::string> url);
boost::asio::awaitable<void> loadDirectMainDocument(DnsService& dns, std::shared_ptr<ChromiumWebView> controller,
                                                    bool force, std::optional<std::string> url);
// Whether the main document was loaded from `url` less than 30 seconds ago.
bool mainDocLoadedRecently(const std::string& url);

}  // namespace kiv

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/kiv_log.hpp"
#include "platform/web_view_types.hpp"

// The shell's seam to the web view, as the UI port is its seam to the window:
// the logic holds these interfaces only, and each browser engine (Chromium
// over its DevTools pipe here) implements them in a folder of its own.
namespace kiv {

// The web view's cookie manager, as the web view layer offers it: the cookies
// the browser would send to a URL, in its order, and a place for the cookies
// that answers fetched outside the web view set.
class WebViewCookieSource {
 public:
  virtual ~WebViewCookieSource() = default;
  virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      const std::string& url) = 0;
  // A store that cannot take cookies drops them.
  virtual boost::asio::awaitable<void> storeCookies(const std::string& url,
                                                    std::vector<SetCookie> cookies) {
    co_return;
  }
};

// One page with what the shell needs of a web view: scripts, a bridge to
// named handlers, request and XHR interception, navigation policy, the page's
// events, and the controller's operations.
class WebView : public std::enable_shared_from_this<WebView> {
 public:
  using Handler = std::function<boost::asio::awaitable<Json>(Json args, BridgeCall call)>;
  using Interceptor =
      std::function<boost::asio::awaitable<std::optional<CustomResponse>>(InterceptedRequest)>;
  // Answers with the URL the request should go to instead, or nothing.
  using AjaxInterceptor =
      std::function<boost::asio::awaitable<std::optional<std::string>>(AjaxRequest request)>;
  using NavigationPolicy =
      std::function<boost::asio::awaitable<NavigationDecision>(NavigationRequest)>;
  // The held answer's whole body, decoded as the page would get it; none when
  // the engine could not give it.
  using BodyReader = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
  // Gives what the page gets instead of the held answer, or nothing to let it
  // pass as it comes, streaming and all.
  using AnswerReviewer = std::function<boost::asio::awaitable<std::optional<CustomResponse>>(
      FetchedAnswer, BodyReader)>;

  virtual ~WebView() = default;

  // Scripts apply to documents loaded after they were added.
  virtual boost::asio::awaitable<void> addUserScript(UserScript script) = 0;
  // Site frames may call every handler; companions only those open to them.
  virtual void addHandler(const std::string& name, Handler handler,
                          bool openToCompanions = false) = 0;
  // Given before the set-up: unset, scripts go to every frame and only the
  // main frame is answered. A refused call is refused at once (logged once).
  virtual void setServedFrames(ServedFrames frames) = 0;
  virtual boost::asio::awaitable<void> setInterceptor(std::vector<InterceptPattern> patterns,
                                                      Interceptor interceptor) = 0;
  virtual boost::asio::awaitable<void> setAjaxInterceptor(AjaxInterceptor interceptor) = 0;
  // The answers of the requests `watches` picks, among those the interceptor
  // left to the engine, are held at their head for `review`.
  virtual boost::asio::awaitable<void> setAnswerReviewer(
      std::function<bool(const InterceptedRequest&)> watches, AnswerReviewer review) = 0;
  virtual boost::asio::awaitable<void> setNavigationPolicy(NavigationPolicy policy) = 0;

  // Events.
  std::function<void(const std::string& url)> onLoadStart;
  std::function<void(const std::string& url)> onLoadStop;  // never for the engine's error pages
  // The document and every resource. A certificate error always ends the load:
  // the engine never shows its warning page, so nothing can proceed past it.
  std::function<void(const LoadError&)> onLoadError;
  std::function<void(ConsoleLevel, const std::string& text)> onConsoleMessage;
  std::function<void(const std::string& url, bool isReload)> onHistoryUpdate;
  // The page changed its URL without a new document (pushState, replaceState, a
  // fragment, going back within it); told right after onHistoryUpdate.
  std::function<void(const std::string& url)> onSameDocumentNavigation;
  std::function<void(const std::string& url, bool hasGesture)> onCreateWindow;
  std::function<void()> onEnterFullscreen;
  std::function<void()> onDevToolsKey;  // F12 pressed in the page
  std::function<void()> onRendererCrash;

  // Controller.
  virtual boost::asio::awaitable<std::optional<Json>> evaluate(std::string script) = 0;
  virtual boost::asio::awaitable<void> loadUrl(std::string url, HeaderList headers = {}) = 0;
  // None: the page lays out at the web view's own size again.
  virtual boost::asio::awaitable<void> emulateViewport(
      std::optional<EmulatedViewport> viewport) = 0;
  virtual boost::asio::awaitable<void> reload() = 0;
  // Back and forward skip the blank document the web view started on.
  virtual boost::asio::awaitable<void> goBack() = 0;
  virtual boost::asio::awaitable<void> goForward() = 0;
  virtual boost::asio::awaitable<bool> canGoBack() = 0;
  virtual boost::asio::awaitable<bool> canGoForward() = 0;
  // The engine's developer tools for this page, in a window of their own (not headless).
  virtual boost::asio::awaitable<void> openDevTools() = 0;
  virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      std::string url) = 0;
  // Into the browser's cookie store, as if `url` had answered with them.
  virtual boost::asio::awaitable<void> storeCookies(std::string url,
                                                    std::vector<SetCookie> cookies) = 0;
  virtual const std::string& currentUrl() const = 0;
  virtual const boost::asio::any_io_executor& executor() const = 0;
};

// One browser "environment": a browser process with its profile folder and
// command line, which hands out web views and keeps their cookies.
class WebViewEnvironment : public WebViewCookieSource {
 public:
  using Configure = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebView>)>;

  // `configure` gives the web view its scripts, interceptors and policies
  // before its set-up goes out, so that they go with it; the web view then
  // comes back at once, its first load goes out once interception is on, and
  // that document commits only once the whole set-up is in. Without it the
  // set-up is awaited here.
  virtual boost::asio::awaitable<std::shared_ptr<WebView>> openWebView(Configure configure) = 0;
  // Asks the browser to close, waits a while, then ends it.
  virtual boost::asio::awaitable<void> close() = 0;
  // What the browser calls itself, such as "Chrome/156.0.8078.149".
  virtual const std::string& product() const = 0;
  // Told once when the browser ends, whatever the reason, with its wait status.
  virtual void onExit(std::function<void(int status)> handler) = 0;
};

// Starts the browser of a new environment; throws std::runtime_error when it
// cannot be started or does not answer. The engine linked in defines it.
boost::asio::awaitable<std::shared_ptr<WebViewEnvironment>> launchWebViewEnvironment(
    boost::asio::any_io_executor executor, BrowserOptions options);

}  // namespace kiv

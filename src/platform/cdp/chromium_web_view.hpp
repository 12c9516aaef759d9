#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alidns/webview_set_cookie.hpp"
#include "base/json.hpp"
#include "base/kiv_log.hpp"
#include "base/shared_result.hpp"
#include "platform/cdp/cdp_connection.hpp"
#include "platform/http/http_message.hpp"

namespace kiv {

struct UserScript {
  std::string source;
  bool atDocumentStart = true;  // else when the document has been parsed
  bool mainFrameOnly = true;
};

// A request the web view is about to make, offered to the shell.
struct InterceptedRequest {
  std::string url;
  std::string method;
  HeaderList headers;
  std::string resourceType;  // "Document", "Image", "XHR", ...
  bool isMainFrame = false;  // the main frame's own document
};

// The head of an answer Chromium fetched itself, held before the page sees it.
struct FetchedAnswer {
  std::string url;
  std::string method;
  std::string resourceType;
  unsigned status = 0;
  std::string reason;
  HeaderList headers;
};

// The shell's own answer to an intercepted request.
struct CustomResponse {
  unsigned status = 200;
  std::string reason = "OK";
  std::string contentType;
  std::string encoding;  // charset, added to the content type when given
  HeaderList headers;
  std::string body;
  // Set: no answer, the request fails with this reason of Chromium's (such as
  // "Failed" or "TimedOut"), and Chromium does not send it again by itself.
  std::string failReason;

  static CustomResponse failure(std::string reason) {
    CustomResponse failed;
    failed.failReason = std::move(reason);
    return failed;
  }
  bool failed() const { return !failReason.empty(); }
};

struct InterceptPattern {
  std::string urlPattern = "*";  // DevTools wildcard pattern
  std::string resourceType;      // empty: any
};

struct NavigationRequest {
  std::string url;
  std::string navigationType;  // Chromium's reason: "anchorClick", "scriptInitiated", "reload", ...
  bool hasGesture = false;
  bool isMainFrame = true;
  std::optional<std::string> targetFrame;  // the frame it loads into, when Chromium names one
};

enum class NavigationDecision { allow, cancel };

struct LoadError {
  std::string url;
  std::string type;         // "HOST_LOOKUP", "CERTIFICATE", "CONNECT", "TIMEOUT", "OTHER"
  std::string description;  // Chromium's error text, such as net::ERR_NAME_NOT_RESOLVED
  bool isMainFrame = true;  // the page's own document, not one of its resources
  bool isHostLookup() const { return type == "HOST_LOOKUP"; }
};

// The kind of a failure ("HOST_LOOKUP", …) from Chromium's text for it.
std::string loadErrorTypeOf(const std::string& description);

// Whether a request made for the page carries and takes cookies, as fetch's
// `credentials` says it; an XHR is `include` with withCredentials, else `sameOrigin`.
enum class Credentials { omit, sameOrigin, include };

// An XMLHttpRequest the page is about to send, offered to the shell.
struct AjaxRequest {
  std::string url;  // absolute
  std::string method;
  HeaderList headers;  // as the page set them
  std::optional<std::string> body;
  Credentials credentials = Credentials::sameOrigin;
  std::string pageOrigin;  // the calling document's origin
};

// A layout viewport other than the web view's own size: the page lays out
// `width` × `height` CSS pixels, shown at `scale`; the screen it reports, its
// pixel ratio, touch and scrollbars stay as they are.
struct EmulatedViewport {
  int width = 0;
  int height = 0;
  double scale = 1;
  int screenWidth = 0;
  int screenHeight = 0;
};

struct BridgeCall {
  std::string origin;  // the calling frame's origin
  bool fromMainFrame = false;
  bool fromSite = false;  // a frame of the site's own, not a companion's
};

// The frames the shell serves, by exact host rules on https origins: the
// site's own (each domain and every host under it), and its companions (the
// player's), which may call only the handlers open to them. No other frame
// gets the shell's scripts, its bridge or an answer.
struct ServedFrames {
  std::vector<std::string> siteDomains;
  std::vector<std::string> companionHosts;
  std::vector<std::string> companionDomains;

  bool servesSite(const std::string& origin) const;
  bool servesCompanion(const std::string& origin) const;
  // The same rules as a page script's condition, for the frame it runs in.
  std::string scriptCondition() const;
};

// One page in Chromium with what the shell needs of a web view: scripts, a
// bridge to named handlers, request and XHR interception, navigation policy,
// the page's events, and the controller's operations.
class ChromiumWebView : public std::enable_shared_from_this<ChromiumWebView> {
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
  // Chromium could not give it.
  using BodyReader = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
  // Gives what the page gets instead of the held answer, or nothing to let it
  // pass as it comes, streaming and all.
  using AnswerReviewer = std::function<boost::asio::awaitable<std::optional<CustomResponse>>(
      FetchedAnswer, BodyReader)>;

  ChromiumWebView(boost::asio::any_io_executor executor, std::shared_ptr<CdpConnection> connection,
                  std::string targetId, std::string sessionId);
  ~ChromiumWebView();

  // Set up the session, called once by the browser. The set-up goes out at
  // once, as Chromium carries out one session's calls in the order they were
  // sent; the first load goes out once interception is on, and its document
  // commits only once the whole set-up is answered.
  // Scripts, interceptors and policies given before this go out with it.
  void beginAttach();
  // The set-up's outcome: throws when Chromium refused part of it.
  boost::asio::awaitable<void> finishSetUp();

  // Scripts apply to documents loaded after they were added.
  boost::asio::awaitable<void> addUserScript(UserScript script);
  // Site frames may call every handler; companions only those open to them.
  void addHandler(const std::string& name, Handler handler, bool openToCompanions = false);
  // Given before the set-up: unset, scripts go to every frame and only the
  // main frame is answered. A refused call is refused at once (logged once).
  void setServedFrames(ServedFrames frames);
  boost::asio::awaitable<void> setInterceptor(std::vector<InterceptPattern> patterns,
                                              Interceptor interceptor);
  boost::asio::awaitable<void> setAjaxInterceptor(AjaxInterceptor interceptor);
  // The answers of the requests `watches` picks, among those the interceptor
  // left to Chromium, are held at their head for `review`.
  boost::asio::awaitable<void> setAnswerReviewer(
      std::function<bool(const InterceptedRequest&)> watches, AnswerReviewer review);
  boost::asio::awaitable<void> setNavigationPolicy(NavigationPolicy policy);

  // Events.
  std::function<void(const std::string& url)> onLoadStart;
  std::function<void(const std::string& url)> onLoadStop;  // never for Chromium's error pages
  // The document and every resource. A certificate error always ends the load:
  // Chromium never shows its warning page, so nothing can proceed past it.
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
  boost::asio::awaitable<std::optional<Json>> evaluate(std::string script);
  boost::asio::awaitable<void> loadUrl(std::string url, HeaderList headers = {});
  // None: the page lays out at the web view's own size again.
  boost::asio::awaitable<void> emulateViewport(std::optional<EmulatedViewport> viewport);
  boost::asio::awaitable<void> reload();
  // Back and forward skip the blank document the web view started on.
  boost::asio::awaitable<void> goBack();
  boost::asio::awaitable<void> goForward();
  boost::asio::awaitable<bool> canGoBack();
  boost::asio::awaitable<bool> canGoForward();
  // Chromium's developer tools for this page, in a window of their own (not headless).
  boost::asio::awaitable<void> openDevTools();
  // Shared with the browser that made this web view (see ChromiumBrowser::onAttached).
  std::shared_ptr<int> devToolsOpening_ = std::make_shared<int>(0);
  // The page the browser started on, which never loads and is nobody's load
  // (ChromiumBrowser::holdStartPage); empty when it started blank.
  std::string startPageUrl_;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      std::string url);
  // Into the browser's cookie store, as if `url` had answered with them.
  boost::asio::awaitable<void> storeCookies(std::string url, std::vector<SetCookie> cookies);
  const std::string& currentUrl() const { return currentUrl_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::string& targetId() const { return targetId_; }
  const std::string& sessionId() const { return sessionId_; }
  bool ownsSession(const std::string& sessionId) const;
  void detach();

 private:
  struct Context {
    std::string origin;
    std::string frameId;
  };

  // A session's set-up on its way. Certificate refusal may be missing on a
  // frame's own session, which its page's session covers.
  struct SetUp {
    std::optional<CdpConnection::Call> interception;  // Fetch.enable, when sent
    std::vector<CdpConnection::Call> calls;
    std::vector<CdpConnection::Call> certificateCalls;
    bool isPage = false;
  };

  SetUp sendSetUp(const std::string& sessionId, bool isPage);
  boost::asio::awaitable<void> awaitSetUp(SetUp setUp);
  boost::asio::awaitable<void> settlePageSetUp(SetUp setUp);
  boost::asio::awaitable<void> documentMayCommit();
  Json fetchPatterns(bool isPage) const;
  boost::asio::awaitable<void> enableFetch(const std::string& sessionId);
  std::string wrap(const UserScript& script) const;
  void listen();
  void onBindingCalled(const Json& params, const std::string& sessionId);
  boost::asio::awaitable<void> answerCall(std::string sessionId, int contextId, Json call,
                                          BridgeCall caller);
  boost::asio::awaitable<Json> callHandler(const std::string& name, Json args, BridgeCall caller);
  void refuseCall(const std::string& sessionId, int contextId, const Json& call,
                  const std::string& origin);
  boost::asio::awaitable<void> reply(std::string sessionId, int contextId, int id, bool ok,
                                     Json value);
  std::string guarded(std::string script) const;
  void onRequestPaused(const Json& params, const std::string& sessionId);
  boost::asio::awaitable<void> handlePaused(std::string sessionId, Json params);
  void onFrameNavigated(const Json& params, const std::string& sessionId);
  InterceptedRequest requestOf(const Json& params, const std::string& sessionId) const;
  boost::asio::awaitable<void> finishAnswer(std::string sessionId, Json params);
  boost::asio::awaitable<bool> reviewAnswer(const std::string& sessionId, const Json& params,
                                            const InterceptedRequest& request);
  boost::asio::awaitable<void> fulfil(const std::string& sessionId, const std::string& requestId,
                                      const CustomResponse& answer, const std::string& method);
  void onLogEntry(const Json& params, const std::string& sessionId);
  std::optional<LoadError> failureOf(const std::string& url, std::string errorText,
                                     bool isMainFrame);
  void reportFailure(const std::string& url, std::string errorText, bool isMainFrame);
  void holdDocumentFailure(const std::string& url, std::string errorText);
  void onConsole(const Json& params, const std::string& sessionId);
  void onCertificateError(const Json& params, const std::string& sessionId);
  boost::asio::awaitable<void> onIframeAttached(Json params);
  boost::asio::awaitable<void> reloadCrashedFrame(std::string frameId);
  boost::asio::awaitable<std::optional<Json>> history();
  boost::asio::awaitable<void> goBy(int step);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<CdpConnection> connection_;
  std::string targetId_;
  std::string sessionId_;
  std::set<std::string> frameSessions_;
  std::map<std::string, std::string> frameIds_;  // each frame session's frame (its target id)
  std::vector<int> listeners_;
  std::vector<UserScript> scripts_;
  bool attached_ = false;
  // The page's set-up: its interception once Chromium has it, and the whole once answered.
  std::shared_ptr<SharedResult<bool>> pageInterception_;
  std::shared_ptr<SharedResult<bool>> pageSetUp_;
  struct NamedHandler {
    Handler handler;
    bool openToCompanions = false;
  };
  std::map<std::string, NamedHandler> handlers_;
  std::optional<ServedFrames> served_;
  std::set<std::string> refusedOrigins_;
  std::vector<InterceptPattern> patterns_;
  Interceptor interceptor_;
  AjaxInterceptor ajaxInterceptor_;
  std::function<bool(const InterceptedRequest&)> watchesAnswer_;
  AnswerReviewer reviewer_;
  NavigationPolicy navigationPolicy_;
  std::map<std::pair<std::string, int>, Context> contexts_;
  std::map<std::string, NavigationRequest> requestedNavigations_;  // by frame id
  std::map<std::string, std::string>
      certificateErrors_;                         // refused main document -> Chromium's error name
  std::string documentUrl_;                       // the main document last asked for
  std::optional<LoadError> heldDocumentFailure_;  // until the main frame stops loading
  std::string mainFrameId_;
  std::string currentUrl_;
  bool documentFailed_ = false;  // the committed document is Chromium's error page
  bool reloading_ = false;
  bool viewportEmulated_ = false;
  HeaderList navigationHeaders_;  // for the next main document, until one commits
};

}  // namespace kiv

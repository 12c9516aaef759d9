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

#include "base/json.hpp"
#include "base/shared_result.hpp"
#include "platform/cdp/cdp_connection.hpp"
#include "platform/http/http_message.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

// One page in Chromium, driven over its DevTools session.
class ChromiumWebView : public WebView {
 public:
  ChromiumWebView(boost::asio::any_io_executor executor, std::shared_ptr<CdpConnection> connection,
                  std::string targetId, std::string sessionId);
  ~ChromiumWebView() override;

  // Set up the session, called once by the browser. The set-up goes out at
  // once, as Chromium carries out one session's calls in the order they were
  // sent; the first load goes out once interception is on, and its document
  // commits only once the whole set-up is answered.
  // Scripts, interceptors and policies given before this go out with it.
  void beginAttach();
  // The set-up's outcome: throws when Chromium refused part of it.
  boost::asio::awaitable<void> finishSetUp();

  boost::asio::awaitable<void> addUserScript(UserScript script) override;
  void addHandler(const std::string& name, Handler handler, bool openToCompanions = false) override;
  void setServedFrames(ServedFrames frames) override;
  boost::asio::awaitable<void> setInterceptor(std::vector<InterceptPattern> patterns,
                                              Interceptor interceptor) override;
  boost::asio::awaitable<void> setAjaxInterceptor(AjaxInterceptor interceptor) override;
  boost::asio::awaitable<void> setAnswerReviewer(
      std::function<bool(const InterceptedRequest&)> watches, AnswerReviewer review) override;
  boost::asio::awaitable<void> setNavigationPolicy(NavigationPolicy policy) override;

  boost::asio::awaitable<std::optional<Json>> evaluate(std::string script) override;
  boost::asio::awaitable<void> loadUrl(std::string url, HeaderList headers = {}) override;
  boost::asio::awaitable<void> emulateViewport(std::optional<EmulatedViewport> viewport) override;
  boost::asio::awaitable<void> reload() override;
  boost::asio::awaitable<void> goBack() override;
  boost::asio::awaitable<void> goForward() override;
  boost::asio::awaitable<bool> canGoBack() override;
  boost::asio::awaitable<bool> canGoForward() override;
  boost::asio::awaitable<void> openDevTools() override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      std::string url) override;
  boost::asio::awaitable<void> storeCookies(std::string url,
                                            std::vector<SetCookie> cookies) override;
  const std::string& currentUrl() const override { return currentUrl_; }
  const boost::asio::any_io_executor& executor() const override { return executor_; }

  // Shared with the browser that made this web view (see ChromiumBrowser::onAttached).
  std::shared_ptr<int> devToolsOpening = std::make_shared<int>(0);
  // The page the browser started on, which never loads and is nobody's load
  // (ChromiumBrowser::holdStartPage); empty when it started blank.
  std::string startPageUrl;
  const std::string& targetId() const { return targetId_; }
  const std::string& sessionId() const { return sessionId_; }
  bool ownsSession(const std::string& sessionId) const;
  void detach();
  std::shared_ptr<ChromiumWebView> shared_from_this() {
    return std::static_pointer_cast<ChromiumWebView>(WebView::shared_from_this());
  }

 private:
  static constexpr const char* kBindingName = "__kivBridgeSend";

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
  void onContextCreated(const Json& params, const std::string& sessionId);
  void onRequestedNavigation(const Json& params, const std::string& sessionId);
  void onStartedNavigating(const Json& params, const std::string& sessionId);
  void onStoppedLoading(const Json& params, const std::string& sessionId);
  void onLoadEventFired(const Json& params, const std::string& sessionId);
  void onNavigatedWithinDocument(const Json& params, const std::string& sessionId);
  void onWindowOpen(const Json& params, const std::string& sessionId);
  void onTargetCrashed(const Json& params, const std::string& sessionId);
  void onTargetAttached(const Json& params, const std::string& sessionId);
  void onTargetDetached(const Json& params, const std::string& sessionId);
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
  NavigationRequest navigationOf(const Json& params, const InterceptedRequest& offered);
  void onFrameNavigated(const Json& params, const std::string& sessionId);
  // The frame a navigation names, when it names one.
  static std::optional<std::string> frameNamed(const std::string& frameId);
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

#include "platform/cdp/chromium_web_view.hpp"

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "cdp_scripts.hpp"
#include "platform/cdp/cdp_protocol.hpp"

// Session set-up, events, scripts and the controller's own operations.
namespace kiv {
namespace asio = boost::asio;

namespace {

ConsoleLevel levelOf(const std::string& type) {
  if (type == "error" || type == "assert") return ConsoleLevel::error;
  if (type == "warning") return ConsoleLevel::warning;
  if (type == "info") return ConsoleLevel::info;
  if (type == "debug") return ConsoleLevel::verbose;
  return ConsoleLevel::log;
}

std::string argumentText(const Json& argument) {
  if (argument.contains("value")) return jsonAsText(argument["value"]);
  if (argument.contains("description")) return argument["description"].get<std::string>();
  return argument.value("type", std::string());
}

// Blink's console line for a resource that failed below HTTP, such as
// "Failed to load resource: net::ERR_NAME_NOT_RESOLVED"; none for other lines.
std::optional<std::string> failedResourceError(const std::string& text) {
  static const std::string prefix = "Failed to load resource: ";
  if (!startsWith(text, prefix + "net::")) return std::nullopt;
  auto error = text.substr(prefix.size());
  return error.substr(0, error.find(' '));
}

bool isGesture(const std::string& reason) {
  return reason == "anchorClick" || reason == "formSubmissionGet" || reason == "formSubmissionPost";
}

}  // namespace

std::optional<std::string> ChromiumWebView::frameNamed(const std::string& frameId) {
  return frameId.empty() ? std::nullopt : std::optional(frameId);
}

ChromiumWebView::ChromiumWebView(asio::any_io_executor executor,
                                 std::shared_ptr<CdpConnection> connection, std::string targetId,
                                 std::string sessionId)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      targetId_(std::move(targetId)),
      sessionId_(std::move(sessionId)),
      mainFrameId_(targetId_) {}

ChromiumWebView::~ChromiumWebView() {
  detach();
}

void ChromiumWebView::detach() {
  for (int id : listeners_) connection_->off(id);
  listeners_.clear();
}

bool ChromiumWebView::ownsSession(const std::string& sessionId) const {
  return sessionId == sessionId_ || frameSessions_.count(sessionId) > 0;
}

void ChromiumWebView::beginAttach() {
  attached_ = true;
  listen();
  pageInterception_ = std::make_shared<SharedResult<bool>>(executor_);
  pageSetUp_ = std::make_shared<SharedResult<bool>>(executor_);
  spawnDetached(executor_, settlePageSetUp(sendSetUp(sessionId_, true)));
}

asio::awaitable<void> ChromiumWebView::settlePageSetUp(SetUp setUp) {
  auto self = shared_from_this();
  auto interception = pageInterception_;
  auto whole = pageSetUp_;
  try {
    if (auto call = std::exchange(setUp.interception, std::nullopt))
      co_await connection_->finish(std::move(*call));
    interception->set(true);
    co_await awaitSetUp(std::move(setUp));
    whole->set(true);
  } catch (const std::exception&) {
    if (!interception->ready()) interception->fail(std::current_exception());
    whole->fail(std::current_exception());
  }
}

asio::awaitable<void> ChromiumWebView::finishSetUp() {
  auto self = shared_from_this();
  if (pageSetUp_) co_await pageSetUp_->wait();
}

// The page's renderer takes the set-up in before it answers; a document that
// commits in a new renderer gets what the session holds by then. Until all of it
// is answered, the page's requests are not let go on.
asio::awaitable<void> ChromiumWebView::documentMayCommit() {
  try {
    if (pageSetUp_) co_await pageSetUp_->wait();
  } catch (const std::exception&) {
    // A set-up Chromium refused fails the web view's creation; its requests go on.
  }
}

void ChromiumWebView::listen() {
  std::weak_ptr<ChromiumWebView> weak = shared_from_this();
  auto route = [this, weak](const char* method, auto member) {
    listeners_.push_back(
        connection_->on(method, [weak, member](const Json& params, const std::string& session) {
          auto self = weak.lock();
          if (self && self->ownsSession(session)) (self.get()->*member)(params, session);
        }));
  };
  route(cdp::kRuntimeBindingCalled, &ChromiumWebView::onBindingCalled);
  route(cdp::kFetchRequestPaused, &ChromiumWebView::onRequestPaused);
  route(cdp::kPageFrameNavigated, &ChromiumWebView::onFrameNavigated);
  route(cdp::kLogEntryAdded, &ChromiumWebView::onLogEntry);
  route(cdp::kRuntimeConsoleApiCalled, &ChromiumWebView::onConsole);
  route(cdp::kSecurityCertificateError, &ChromiumWebView::onCertificateError);
  route(cdp::kRuntimeContextCreated, &ChromiumWebView::onContextCreated);
  route(cdp::kPageFrameRequestedNavigation, &ChromiumWebView::onRequestedNavigation);
  route(cdp::kPageFrameStartedNavigating, &ChromiumWebView::onStartedNavigating);
  route(cdp::kPageFrameStoppedLoading, &ChromiumWebView::onStoppedLoading);
  route(cdp::kPageLoadEventFired, &ChromiumWebView::onLoadEventFired);
  route(cdp::kPageNavigatedWithinDocument, &ChromiumWebView::onNavigatedWithinDocument);
  route(cdp::kPageWindowOpen, &ChromiumWebView::onWindowOpen);
  route(cdp::kTargetTargetCrashed, &ChromiumWebView::onTargetCrashed);
  route(cdp::kTargetAttachedToTarget, &ChromiumWebView::onTargetAttached);
  route(cdp::kTargetDetachedFromTarget, &ChromiumWebView::onTargetDetached);
}

void ChromiumWebView::onContextCreated(const Json& params, const std::string& session) {
  const Json& context = params["context"];
  const Json aux = context.value("auxData", Json::object());
  if (!aux.value("isDefault", false)) return;
  contexts_[{session, context.value("id", 0)}] = {context.value("origin", std::string()),
                                                  aux.value("frameId", std::string())};
}

void ChromiumWebView::onRequestedNavigation(const Json& params, const std::string&) {
  auto reason = params.value("reason", std::string());
  auto frame = params.value("frameId", std::string());
  requestedNavigations_[frame] = NavigationRequest{params.value("url", std::string()), reason,
                                                   isGesture(reason), true, frameNamed(frame)};
  if (reason == "reload") reloading_ = true;
}

void ChromiumWebView::onStartedNavigating(const Json& params, const std::string& session) {
  bool newDocument =
      !contains(toLower(params.value("navigationType", std::string())), "samedocument");
  bool mainFrame = session == sessionId_ && params.value("frameId", std::string()) == mainFrameId_;
  auto url = params.value("url", std::string());
  if (!startPageUrl.empty() && url == startPageUrl) return;
  if (mainFrame && newDocument && onLoadStart) onLoadStart(url);
}

void ChromiumWebView::onStoppedLoading(const Json& params, const std::string& session) {
  if (session != sessionId_ || params.value("frameId", std::string()) != mainFrameId_) return;
  auto failure = std::exchange(heldDocumentFailure_, std::nullopt);
  if (failure && onLoadError) onLoadError(*failure);
}

void ChromiumWebView::onLoadEventFired(const Json&, const std::string& session) {
  if (session == sessionId_ && !documentFailed_ && onLoadStop) onLoadStop(currentUrl_);
}

void ChromiumWebView::onNavigatedWithinDocument(const Json& params, const std::string& session) {
  if (session != sessionId_ || params.value("frameId", std::string()) != mainFrameId_) return;
  currentUrl_ = params.value("url", std::string());
  if (onHistoryUpdate) onHistoryUpdate(currentUrl_, false);
  if (onSameDocumentNavigation) onSameDocumentNavigation(currentUrl_);
}

void ChromiumWebView::onWindowOpen(const Json& params, const std::string&) {
  if (onCreateWindow)
    onCreateWindow(params.value("url", std::string()), params.value("userGesture", false));
}

void ChromiumWebView::onTargetCrashed(const Json&, const std::string& session) {
  if (session == sessionId_) {
    if (onRendererCrash) onRendererCrash();
    return;
  }
  // A frame in a renderer of its own (the player): the page around it lives on.
  kivLogKey("[kiv-webview] frame renderer crashed, reloading the frame");
  spawnDetached(executor_, reloadCrashedFrame(frameIds_[session]));
}

void ChromiumWebView::onTargetAttached(const Json& params, const std::string& session) {
  if (session != sessionId_) return;
  spawnDetached(executor_, onIframeAttached(params));
}

void ChromiumWebView::onTargetDetached(const Json& params, const std::string&) {
  frameSessions_.erase(params.value("sessionId", std::string()));
  frameIds_.erase(params.value("sessionId", std::string()));
}

// All of it goes out at once: a page whose renderer is still starting would
// otherwise hold each call in turn. The paused target runs once it is all in.
ChromiumWebView::SetUp ChromiumWebView::sendSetUp(const std::string& session, bool isPage) {
  SetUp setUp;
  setUp.isPage = isPage;
  auto send = [&](const char* method, Json params = Json::object()) {
    setUp.calls.push_back(connection_->begin(method, std::move(params), session));
  };
  send(cdp::kPageEnable);
  // Resource failures come as Blink's console lines, and the main document's
  // from Fetch: the Network domain would also send every WebSocket frame of the
  // page over the pipe, which makes each socket in the page several times slower.
  if (isPage) send(cdp::kLogEnable);
  send(cdp::kRuntimeAddBinding, {{"name", kBindingName}});
  // A frame the shell does not serve loses the binding before its page runs.
  std::string shim = guarded(std::string(embedded::kBridgeShim));
  if (served_)
    shim += " else { try { delete window." + std::string(kBindingName) + "; } catch (e) {} }";
  send(cdp::kPageAddScript, {{"source", shim}});
  for (const auto& script : scripts_) {
    if (isPage || !script.mainFrameOnly) send(cdp::kPageAddScript, {{"source", wrap(script)}});
  }
  // Every certificate error comes to us instead of Chromium's warning page, and
  // each is refused: there is no page with a proceed link or bypass phrase.
  setUp.certificateCalls.push_back(
      connection_->begin(cdp::kSecurityEnable, Json::object(), session));
  setUp.certificateCalls.push_back(connection_->begin(cdp::kSecuritySetOverrideCertificateErrors,
                                                      {{"override", true}}, session));
  send(cdp::kRuntimeEnable);
  send(cdp::kTargetSetAutoAttach,
       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (isPage || !patterns_.empty() || navigationPolicy_) {
    setUp.interception = connection_->begin(cdp::kFetchEnable, fetchPatterns(isPage), session);
  }
  send(cdp::kRuntimeRunIfWaiting);
  return setUp;
}

asio::awaitable<void> ChromiumWebView::awaitSetUp(SetUp setUp) {
  if (setUp.interception) co_await connection_->finish(std::move(*setUp.interception));
  for (auto& call : setUp.calls) co_await connection_->finish(std::move(call));
  try {
    for (auto& call : setUp.certificateCalls) co_await connection_->finish(std::move(call));
  } catch (const CdpError&) {
    if (setUp.isPage) throw;
  }
}

void ChromiumWebView::onCertificateError(const Json& params, const std::string& session) {
  auto url = params.value("requestURL", std::string());
  auto error = params.value("errorType", std::string("ERR_CERT_INVALID"));
  kivLogKey("[kiv-webview] certificate error, load refused: " + url + " " + error);
  Json cancel = {{"eventId", params.value("eventId", 0)}, {"action", "cancel"}};
  connection_->post(cdp::kSecurityHandleCertificateError, cancel, session);
  // The main document's failure comes once Chromium has given it up; a
  // resource's never comes, as the page sees only a cancelled request.
  if (url == documentUrl_) {
    certificateErrors_[url] = error;
  } else if (onLoadError) {
    onLoadError(LoadError{url, LoadErrorType::certificate, "net::" + error, false});
  }
}

asio::awaitable<void> ChromiumWebView::onIframeAttached(Json params) {
  auto self = shared_from_this();
  std::string session = params.value("sessionId", std::string());
  frameSessions_.insert(session);
  frameIds_[session] = params["targetInfo"].value("targetId", std::string());
  try {
    co_await awaitSetUp(sendSetUp(session, false));
  } catch (const CdpError&) {
    // The frame went away while it was being set up.
  }
}

// A dead renderer takes no commands: the frame's element in the page loads it again.
asio::awaitable<void> ChromiumWebView::reloadCrashedFrame(std::string frameId) {
  auto self = shared_from_this();
  try {
    Json owner = {{"frameId", frameId}};
    auto node = co_await connection_->call(cdp::kDomGetFrameOwner, owner, sessionId_);
    Json resolve = {{"backendNodeId", node.value("backendNodeId", 0)}};
    auto element = co_await connection_->call(cdp::kDomResolveNode, resolve, sessionId_);
    Json reload = {{"objectId", element["object"].value("objectId", std::string())},
                   {"functionDeclaration", "function () { this.src = this.src; }"}};
    co_await connection_->call(cdp::kRuntimeCallFunctionOn, reload, sessionId_);
  } catch (const CdpError& e) {
    kivLogKey(std::string("[kiv-webview] frame reload failed: ") + e.what());
  }
}

std::string ChromiumWebView::wrap(const UserScript& script) const {
  std::string body = script.source;
  if (!script.atDocumentStart) {
    body = "(function(){var run=function(){\n" + body +
           "\n};if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',"
           "run,{once:true});"
           "else run();})();";
  }
  if (script.mainFrameOnly) body = "if (window.top === window) {\n" + body + "\n}";
  return guarded(body);
}

asio::awaitable<void> ChromiumWebView::addUserScript(UserScript script) {
  auto self = shared_from_this();
  scripts_.push_back(script);
  if (!attached_) co_return;
  // Named locals: GCC 12 cannot keep brace-initialised JSON with string
  // literals alive across a co_await.
  {
    Json params = {{"source", wrap(script)}};
    co_await connection_->call(cdp::kPageAddScript, params, sessionId_);
  }
  if (script.mainFrameOnly) co_return;
  for (const auto& session : frameSessions_) {
    {
      Json params = {{"source", wrap(script)}};
      co_await connection_->call(cdp::kPageAddScript, params, session);
    }
  }
}

void ChromiumWebView::onFrameNavigated(const Json& params, const std::string& session) {
  const Json& frame = params["frame"];
  if (session != sessionId_ || frame.contains("parentId")) return;
  mainFrameId_ = frame.value("id", std::string());
  navigationHeaders_.clear();
  bool failed = frame.contains("unreachableUrl");
  documentFailed_ = failed;
  currentUrl_ =
      failed ? frame["unreachableUrl"].get<std::string>() : frame.value("url", std::string());
  bool wasReload = reloading_;
  reloading_ = false;
  if (!failed && onHistoryUpdate) onHistoryUpdate(currentUrl_, wasReload);
}

void ChromiumWebView::onLogEntry(const Json& params, const std::string& session) {
  const Json entry = params.value("entry", Json::object());
  if (session != sessionId_ || entry.value("source", std::string()) != "network") return;
  if (auto error = failedResourceError(entry.value("text", std::string()))) {
    reportFailure(entry.value("url", std::string()), *error, false);
  }
}

std::optional<LoadError> ChromiumWebView::failureOf(const std::string& url, std::string errorText,
                                                    bool isMainFrame) {
  // A refused certificate reaches the page as a cancelled request; other
  // cancellations are the page's or the policy's own doing.
  if (auto refused = certificateErrors_.find(url); refused != certificateErrors_.end()) {
    errorText = "net::" + refused->second;
    certificateErrors_.erase(refused);
  } else if (errorText == "net::ERR_ABORTED") {
    return std::nullopt;
  }
  return LoadError{url, loadErrorTypeOf(errorText), errorText, isMainFrame};
}

void ChromiumWebView::reportFailure(const std::string& url, std::string errorText,
                                    bool isMainFrame) {
  auto failure = failureOf(url, std::move(errorText), isMainFrame);
  if (failure && onLoadError) onLoadError(*failure);
}

// Told once the frame has stopped loading: a load started from the report must
// not meet the failed one still winding down, which would cancel it.
void ChromiumWebView::holdDocumentFailure(const std::string& url, std::string errorText) {
  if (auto failure = failureOf(url, std::move(errorText), true)) heldDocumentFailure_ = failure;
}

void ChromiumWebView::onConsole(const Json& params, const std::string&) {
  if (!onConsoleMessage) return;
  std::string text;
  for (const auto& argument : params.value("args", Json::array())) {
    if (!text.empty()) text += " ";
    text += argumentText(argument);
  }
  onConsoleMessage(levelOf(params.value("type", std::string("log"))), text);
}

asio::awaitable<std::optional<Json>> ChromiumWebView::evaluate(std::string script) {
  auto self = shared_from_this();
  try {
    Json request = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
    auto result = co_await connection_->call(cdp::kRuntimeEvaluate, request, sessionId_);
    if (result.contains("exceptionDetails")) co_return std::nullopt;
    co_return result["result"].value("value", Json());
  } catch (const CdpError&) {
    co_return std::nullopt;
  }
}

// The first navigation starts as soon as its request can be intercepted, so that
// its renderer starts while the page's set-up is still being taken in; its
// document waits at its request for the rest (documentMayCommit).
asio::awaitable<void> ChromiumWebView::loadUrl(std::string url, HeaderList headers) {
  auto self = shared_from_this();
  if (pageInterception_) co_await pageInterception_->wait();
  navigationHeaders_ = std::move(headers);  // given to the document's request as it passes
  Json navigate = {{"url", url}};
  auto navigation = connection_->begin(cdp::kPageNavigate, navigate, sessionId_);
  co_await finishSetUp();
  co_await connection_->finish(std::move(navigation));
}

asio::awaitable<void> ChromiumWebView::emulateViewport(std::optional<EmulatedViewport> viewport) {
  auto self = shared_from_this();
  try {
    if (!viewport) {
      if (std::exchange(viewportEmulated_, false))
        co_await connection_->call(cdp::kEmulationClearDeviceMetricsOverride, Json::object(),
                                   sessionId_);
      co_return;
    }
    // A pixel ratio of 0 and no mobile mode keep the page's own.
    Json metrics = {{"width", viewport->width},
                    {"height", viewport->height},
                    {"deviceScaleFactor", 0},
                    {"mobile", false},
                    {"scale", viewport->scale},
                    {"screenWidth", viewport->screenWidth},
                    {"screenHeight", viewport->screenHeight}};
    co_await connection_->call(cdp::kEmulationSetDeviceMetricsOverride, metrics, sessionId_);
    viewportEmulated_ = true;
  } catch (const CdpError& e) {
    kivLogKey(std::string("[kiv-webview] layout viewport not applied: ") + e.what());
  }
}

asio::awaitable<void> ChromiumWebView::openDevTools() {
  auto self = shared_from_this();
  Json params = {{"targetId", targetId_}};
  // The browser keeps the window that opens meanwhile, whatever its address.
  auto opening = devToolsOpening;
  ++*opening;
  std::exception_ptr failure;
  try {
    co_await connection_->call(cdp::kTargetOpenDevTools, params);
  } catch (...) {
    failure = std::current_exception();
  }
  --*opening;
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ChromiumWebView::reload() {
  auto self = shared_from_this();
  reloading_ = true;
  co_await connection_->call(cdp::kPageReload, Json::object(), sessionId_);
}

}  // namespace kiv

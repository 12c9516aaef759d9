#include "platform/cdp/chromium_web_view.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <map>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "cdp_scripts.hpp"
#include "platform/cdp/cdp_protocol.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

constexpr const char* kBindingName = "__kivBridgeSend";
constexpr const char* kAjaxHandler = "__kivAjax";
constexpr const char* kFullscreenHandler = "__kivFullscreen";
constexpr const char* kDevToolsHandler = "__kivDevTools";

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

std::string argumentAt(const Json& args, std::size_t index, const std::string& fallback) {
  return args.is_array() && args.size() > index ? jsonAsText(args[index]) : fallback;
}

// The XHR hook's call: URL, method, body (a string or null), headers as [name, value] pairs,
// withCredentials.
AjaxRequest ajaxRequestOf(const Json& args, const BridgeCall& caller) {
  AjaxRequest request{
      argumentAt(args, 0, std::string()), argumentAt(args, 1, std::string("GET")), {}, {}};
  if (args.size() > 2 && args[2].is_string()) request.body = args[2].get<std::string>();
  if (args.size() > 3 && args[3].is_array()) {
    for (const auto& pair : args[3]) {
      if (pair.is_array() && pair.size() == 2) {
        request.headers.emplace_back(jsonAsText(pair[0]), jsonAsText(pair[1]));
      }
    }
  }
  bool withCredentials = args.size() > 4 && args[4].is_boolean() && args[4].get<bool>();
  request.credentials = withCredentials ? Credentials::include : Credentials::sameOrigin;
  request.pageOrigin = caller.origin;
  return request;
}

// Network.setCookie's parameters for one cookie an answer from `url` set.
Json setCookieParams(const std::string& url, const SetCookie& cookie) {
  Json params = {{"name", cookie.name}, {"value", cookie.value},   {"url", url},
                 {"path", cookie.path}, {"secure", cookie.secure}, {"httpOnly", cookie.httpOnly}};
  if (!cookie.domain.empty()) params["domain"] = cookie.domain;
  if (cookie.expires) params["expires"] = *cookie.expires;
  if (!cookie.sameSite.empty()) params["sameSite"] = cookie.sameSite;
  if (!cookie.priority.empty()) params["priority"] = cookie.priority;
  return params;
}

std::optional<std::string> frameNamed(const std::string& frameId) {
  return frameId.empty() ? std::nullopt : std::optional(frameId);
}

// Chromium's own name for a request's failure, from the reason Fetch gives.
std::string netErrorOf(const std::string& reason) {
  static const std::map<std::string, std::string> names = {
      {"Failed", "ERR_FAILED"},
      {"Aborted", "ERR_ABORTED"},
      {"TimedOut", "ERR_TIMED_OUT"},
      {"AccessDenied", "ERR_ACCESS_DENIED"},
      {"ConnectionClosed", "ERR_CONNECTION_CLOSED"},
      {"ConnectionReset", "ERR_CONNECTION_RESET"},
      {"ConnectionRefused", "ERR_CONNECTION_REFUSED"},
      {"ConnectionAborted", "ERR_CONNECTION_ABORTED"},
      {"ConnectionFailed", "ERR_CONNECTION_FAILED"},
      {"NameNotResolved", "ERR_NAME_NOT_RESOLVED"},
      {"InternetDisconnected", "ERR_INTERNET_DISCONNECTED"},
      {"AddressUnreachable", "ERR_ADDRESS_UNREACHABLE"},
      {"BlockedByClient", "ERR_BLOCKED_BY_CLIENT"},
      {"BlockedByResponse", "ERR_BLOCKED_BY_RESPONSE"}};
  auto name = names.find(reason);
  return "net::" + (name != names.end() ? name->second : std::string("ERR_FAILED"));
}

// Blink's console line for a resource that failed below HTTP, such as
// "Failed to load resource: net::ERR_NAME_NOT_RESOLVED"; none for other lines.
std::optional<std::string> failedResourceError(const std::string& text) {
  static const std::string prefix = "Failed to load resource: ";
  if (!startsWith(text, prefix + "net::")) return std::nullopt;
  auto error = text.substr(prefix.size());
  return error.substr(0, error.find(' '));
}

Json headerArray(const HeaderList& headers) {
  Json array = Json::array();
  for (const auto& [name, value] : headers) array.push_back({{"name", name}, {"value", value}});
  return array;
}

// `extra` replaces the headers of the same names, whatever their case.
bool mergeHeaders(HeaderList& headers, const HeaderList& extra) {
  for (const auto& given : extra) {
    auto name = toLower(given.first);
    std::erase_if(headers, [&](const auto& header) { return toLower(header.first) == name; });
    headers.push_back(given);
  }
  return !extra.empty();
}

// Statuses whose answers have no body; one sent along would reach the page.
bool isBodiless(unsigned status) {
  return status < 200 || status == 204 || status == 205 || status == 304;
}

bool isGesture(const std::string& reason) {
  return reason == "anchorClick" || reason == "formSubmissionGet" || reason == "formSubmissionPost";
}

}  // namespace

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
  auto on = [this, weak](
                const char* method,
                std::function<void(ChromiumWebView&, const Json&, const std::string&)> fn) {
    listeners_.push_back(
        connection_->on(method, [weak, fn](const Json& params, const std::string& session) {
          auto self = weak.lock();
          if (self && self->ownsSession(session)) fn(*self, params, session);
        }));
  };
  on(cdp::kRuntimeContextCreated,
     [](ChromiumWebView& self, const Json& params, const std::string& session) {
       const Json& context = params["context"];
       const Json aux = context.value("auxData", Json::object());
       if (!aux.value("isDefault", false)) return;
       self.contexts_[{session, context.value("id", 0)}] = {context.value("origin", std::string()),
                                                            aux.value("frameId", std::string())};
     });
  on(cdp::kPageFrameRequestedNavigation,
     [](ChromiumWebView& self, const Json& params, const std::string&) {
       auto reason = params.value("reason", std::string());
       auto frame = params.value("frameId", std::string());
       self.requestedNavigations_[frame] = NavigationRequest{
           params.value("url", std::string()), reason, isGesture(reason), true, frameNamed(frame)};
       if (reason == "reload") self.reloading_ = true;
     });
  on(cdp::kPageFrameStartedNavigating,
     [](ChromiumWebView& self, const Json& params, const std::string& session) {
       bool newDocument =
           !contains(toLower(params.value("navigationType", std::string())), "samedocument");
       bool mainFrame = session == self.sessionId_ &&
                        params.value("frameId", std::string()) == self.mainFrameId_;
       auto url = params.value("url", std::string());
       if (!self.startPageUrl_.empty() && url == self.startPageUrl_) return;
       if (mainFrame && newDocument && self.onLoadStart) self.onLoadStart(url);
     });
  on(cdp::kPageFrameStoppedLoading, [](ChromiumWebView& self, const Json& params,
                                       const std::string& session) {
    if (session != self.sessionId_ || params.value("frameId", std::string()) != self.mainFrameId_)
      return;
    auto failure = std::exchange(self.heldDocumentFailure_, std::nullopt);
    if (failure && self.onLoadError) self.onLoadError(*failure);
  });
  on(cdp::kPageLoadEventFired, [](ChromiumWebView& self, const Json&, const std::string& session) {
    if (session == self.sessionId_ && !self.documentFailed_ && self.onLoadStop)
      self.onLoadStop(self.currentUrl_);
  });
  on(cdp::kPageNavigatedWithinDocument, [](ChromiumWebView& self, const Json& params,
                                           const std::string& session) {
    if (session != self.sessionId_ || params.value("frameId", std::string()) != self.mainFrameId_)
      return;
    self.currentUrl_ = params.value("url", std::string());
    if (self.onHistoryUpdate) self.onHistoryUpdate(self.currentUrl_, false);
    if (self.onSameDocumentNavigation) self.onSameDocumentNavigation(self.currentUrl_);
  });
  on(cdp::kPageWindowOpen, [](ChromiumWebView& self, const Json& params, const std::string&) {
    if (self.onCreateWindow)
      self.onCreateWindow(params.value("url", std::string()), params.value("userGesture", false));
  });
  on(cdp::kTargetTargetCrashed, [](ChromiumWebView& self, const Json&, const std::string& session) {
    if (session == self.sessionId_) {
      if (self.onRendererCrash) self.onRendererCrash();
      return;
    }
    // A frame in a renderer of its own (the player): the page around it lives on.
    kivLogKey("[kiv-webview] frame renderer crashed, reloading the frame");
    spawnDetached(self.executor_, self.reloadCrashedFrame(self.frameIds_[session]));
  });
  on(cdp::kTargetAttachedToTarget,
     [](ChromiumWebView& self, const Json& params, const std::string& session) {
       if (session != self.sessionId_) return;
       spawnDetached(self.executor_, self.onIframeAttached(params));
     });
  on(cdp::kTargetDetachedFromTarget,
     [](ChromiumWebView& self, const Json& params, const std::string&) {
       self.frameSessions_.erase(params.value("sessionId", std::string()));
       self.frameIds_.erase(params.value("sessionId", std::string()));
     });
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

void ChromiumWebView::addHandler(const std::string& name, Handler handler, bool openToCompanions) {
  handlers_[name] = {std::move(handler), openToCompanions};
}

void ChromiumWebView::setServedFrames(ServedFrames frames) {
  served_ = std::move(frames);
}

// The script runs only in a frame the shell serves.
std::string ChromiumWebView::guarded(std::string script) const {
  if (!served_) return script;
  return "if (" + served_->scriptCondition() + ") {\n" + script + "\n}";
}

void ChromiumWebView::onBindingCalled(const Json& params, const std::string& session) {
  if (params.value("name", std::string()) != kBindingName) return;
  int contextId = params.value("executionContextId", 0);
  auto call = parseJson(params.value("payload", std::string()));
  if (!call || !call->is_object()) return;
  auto context = contexts_.find({session, contextId});
  BridgeCall caller;
  if (context != contexts_.end()) {
    caller.origin = context->second.origin;
    caller.fromMainFrame = session == sessionId_ && context->second.frameId == mainFrameId_;
  }
  // Without served frames only the main frame is answered.
  caller.fromSite = served_ ? served_->servesSite(caller.origin) : caller.fromMainFrame;
  bool companion = served_ && served_->servesCompanion(caller.origin);
  if (!caller.fromSite && !companion) return refuseCall(session, contextId, *call, caller.origin);
  auto name = call->value("name", std::string());
  auto named = handlers_.find(name);
  if (!caller.fromSite &&
      (name == kAjaxHandler || (named != handlers_.end() && !named->second.openToCompanions)))
    return refuseCall(session, contextId, *call, caller.origin + " (" + name + ")");
  spawnDetached(executor_, answerCall(session, contextId, *call, caller));
}

// Answered at once, so that nothing waits for a call that will never be answered.
void ChromiumWebView::refuseCall(const std::string& session, int contextId, const Json& call,
                                 const std::string& origin) {
  if (refusedOrigins_.insert(origin).second)
    kivLogKey("[kiv] bridge call refused from origin " + (origin.empty() ? "(unknown)" : origin));
  spawnDetached(executor_, reply(session, contextId, call.value("id", 0), false, "refused"));
}

// The caller's promise settles with the value; a frame without the bridge has nothing to settle.
asio::awaitable<void> ChromiumWebView::reply(std::string session, int contextId, int id, bool ok,
                                             Json value) {
  auto self = shared_from_this();
  std::string settle = "window.__kivBridgeReply && window.__kivBridgeReply(" + std::to_string(id) +
                       ", " + (ok ? "true" : "false") + ", " + toJsonText(value) + ")";
  try {
    Json params = {{"expression", settle}, {"contextId", contextId}};
    co_await connection_->call(cdp::kRuntimeEvaluate, params, session);
  } catch (const CdpError&) {
    // The calling document is gone; nobody waits for the answer any more.
  }
}

asio::awaitable<void> ChromiumWebView::answerCall(std::string session, int contextId, Json call,
                                                  BridgeCall caller) {
  auto self = shared_from_this();
  std::string name = call.value("name", std::string());
  Json args = call.value("args", Json::array());
  Json result;
  if (name == kFullscreenHandler) {
    if (onEnterFullscreen) onEnterFullscreen();
  } else if (name == kDevToolsHandler) {
    if (onDevToolsKey) onDevToolsKey();
  } else if (name == kAjaxHandler && ajaxInterceptor_) {
    try {
      auto request = ajaxRequestOf(args, caller);
      auto replacement = co_await ajaxInterceptor_(std::move(request));
      if (replacement) result = *replacement;
    } catch (const std::exception& e) {
      kivLogKey(std::string("[kiv-webview] ajax interception failed: ") + e.what());
    }
  } else if (auto handler = handlers_.find(name); handler != handlers_.end()) {
    try {
      result = co_await handler->second.handler(args, caller);
    } catch (const std::exception& e) {
      kivLogKey("[kiv-webview] handler " + name + " failed: " + e.what());
    }
  }
  co_await reply(std::move(session), contextId, call.value("id", 0), true, std::move(result));
}

Json ChromiumWebView::fetchPatterns(bool isPage) const {
  Json patterns = Json::array();
  for (const auto& pattern : patterns_) {
    Json entry{{"urlPattern", pattern.urlPattern}, {"requestStage", "Request"}};
    if (!pattern.resourceType.empty()) entry["resourceType"] = pattern.resourceType;
    patterns.push_back(entry);
  }
  // Reviewed answers are seen only by requests that passed.
  if (patterns_.empty() && watchesAnswer_)
    patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  // The page's own documents always pass: how the main one ends is only told there.
  if (navigationPolicy_ || isPage) {
    patterns.push_back(
        {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  }
  return {{"patterns", patterns}};
}

asio::awaitable<void> ChromiumWebView::enableFetch(const std::string& session) {
  if (!attached_) co_return;
  co_await connection_->call(cdp::kFetchEnable, fetchPatterns(session == sessionId_), session);
}

asio::awaitable<void> ChromiumWebView::setInterceptor(std::vector<InterceptPattern> patterns,
                                                      Interceptor interceptor) {
  auto self = shared_from_this();
  patterns_ = std::move(patterns);
  interceptor_ = std::move(interceptor);
  co_await enableFetch(sessionId_);
  for (const auto& session : frameSessions_) co_await enableFetch(session);
}

asio::awaitable<void> ChromiumWebView::setAjaxInterceptor(AjaxInterceptor interceptor) {
  auto self = shared_from_this();
  bool first = !ajaxInterceptor_;
  ajaxInterceptor_ = std::move(interceptor);
  if (!first) co_return;
  UserScript hook{std::string(embedded::kXhrHook), true, true};  // a named local: see addUserScript
  co_await addUserScript(hook);
}

asio::awaitable<void> ChromiumWebView::setAnswerReviewer(
    std::function<bool(const InterceptedRequest&)> watches, AnswerReviewer review) {
  auto self = shared_from_this();
  watchesAnswer_ = std::move(watches);
  reviewer_ = std::move(review);
  co_await enableFetch(sessionId_);
  for (const auto& session : frameSessions_) co_await enableFetch(session);
}

asio::awaitable<void> ChromiumWebView::setNavigationPolicy(NavigationPolicy policy) {
  auto self = shared_from_this();
  navigationPolicy_ = std::move(policy);
  co_await enableFetch(sessionId_);
}

void ChromiumWebView::onRequestPaused(const Json& params, const std::string& session) {
  // Each request is answered on its own, so a slow one never holds up the rest.
  spawnDetached(executor_, handlePaused(session, params));
}

InterceptedRequest ChromiumWebView::requestOf(const Json& params,
                                              const std::string& session) const {
  const Json& request = params["request"];
  InterceptedRequest offered;
  offered.url = request.value("url", std::string());
  offered.method = request.value("method", std::string("GET"));
  const Json headers = request.value("headers", Json::object());
  for (const auto& [name, value] : headers.items()) {
    offered.headers.emplace_back(name, jsonAsText(value));
  }
  offered.resourceType = params.value("resourceType", std::string());
  offered.isMainFrame = offered.resourceType == "Document" && session == sessionId_ &&
                        params.value("frameId", std::string()) == mainFrameId_;
  return offered;
}

asio::awaitable<void> ChromiumWebView::handlePaused(std::string session, Json params) {
  auto self = shared_from_this();
  // The start page, caught should interception come on before its request went
  // out: it stays paused, and the first load replaces it.
  const Json& request = params["request"];
  if (!startPageUrl_.empty() && request.value("url", std::string()) == startPageUrl_) co_return;
  if (params.contains("responseErrorReason") || params.contains("responseStatusCode")) {
    co_await finishAnswer(std::move(session), std::move(params));
    co_return;
  }
  std::string requestId = params.value("requestId", std::string());
  InterceptedRequest offered = requestOf(params, session);
  bool headersGiven = offered.isMainFrame && mergeHeaders(offered.headers, navigationHeaders_);
  if (offered.isMainFrame) documentUrl_ = offered.url;

  try {
    if (navigationPolicy_ && offered.resourceType == "Document") {
      auto frame = params.value("frameId", std::string());
      NavigationRequest navigation{offered.url, "other", false, offered.isMainFrame,
                                   frameNamed(frame)};
      if (auto known = requestedNavigations_.find(frame); known != requestedNavigations_.end()) {
        if (known->second.url == offered.url) navigation = known->second;
        navigation.isMainFrame = offered.isMainFrame;
        requestedNavigations_.erase(known);
      }
      if (co_await navigationPolicy_(navigation) == NavigationDecision::cancel) {
        Json abort = {{"requestId", requestId}, {"errorReason", "Aborted"}};
        co_await connection_->call(cdp::kFetchFailRequest, abort, session);
        co_return;
      }
    }
    std::optional<CustomResponse> answer;
    if (interceptor_) answer = co_await interceptor_(offered);
    // Fetched meanwhile; only going on waits for the set-up.
    if (session == sessionId_) co_await documentMayCommit();
    if (!answer) {
      Json proceed = {{"requestId", requestId}};
      if (headersGiven) proceed["headers"] = headerArray(offered.headers);
      // The main document's answer tells how it ends; a watched one is reviewed.
      bool watched = watchesAnswer_ && watchesAnswer_(offered);
      if (offered.isMainFrame || watched) proceed["interceptResponse"] = true;
      co_await connection_->call(cdp::kFetchContinueRequest, proceed, session);
      co_return;
    }
    if (answer->failed()) {
      Json fail = {{"requestId", requestId}, {"errorReason", answer->failReason}};
      if (offered.isMainFrame) holdDocumentFailure(offered.url, netErrorOf(answer->failReason));
      co_await connection_->call(cdp::kFetchFailRequest, fail, session);
      co_return;
    }
    co_await fulfil(session, requestId, *answer, offered.method);
  } catch (const CdpError&) {
    // The request was cancelled by the page or the page went away.
  }
}

asio::awaitable<void> ChromiumWebView::fulfil(const std::string& session,
                                              const std::string& requestId,
                                              const CustomResponse& answer,
                                              const std::string& method) {
  Json responseHeaders = Json::array();
  // The site's own Content-Type, charset and all, is the one the page gets;
  // the answer's type stands in only where the site gave none.
  bool typed = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
    return toLower(header.first) == "content-type";
  });
  if (!answer.contentType.empty() && !typed) {
    auto type = answer.contentType;
    if (!answer.encoding.empty() && !contains(type, "charset"))
      type += "; charset=" + answer.encoding;
    responseHeaders.push_back({{"name", "Content-Type"}, {"value", type}});
  }
  for (const auto& [name, value] : answer.headers)
    responseHeaders.push_back({{"name", name}, {"value", value}});
  bool bodiless = isBodiless(answer.status) || method == "HEAD";
  Json fulfil{{"requestId", requestId},
              {"responseCode", answer.status},
              {"responseHeaders", responseHeaders},
              {"body", bodiless ? std::string() : encodeBase64(answer.body)}};
  if (!answer.reason.empty()) fulfil["responsePhrase"] = answer.reason;
  co_await connection_->call(cdp::kFetchFulfillRequest, fulfil, session);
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

// An answer Chromium fetched, or its failure, before the page has it: the main
// document's failure is held for the load's end, a watched answer reviewed.
asio::awaitable<void> ChromiumWebView::finishAnswer(std::string session, Json params) {
  auto self = shared_from_this();
  auto request = requestOf(params, session);
  Json next = {{"requestId", params.value("requestId", std::string())}};
  auto reason = params.value("responseErrorReason", std::string());
  if (!reason.empty()) {
    next["errorReason"] = reason;
    if (request.isMainFrame) holdDocumentFailure(request.url, netErrorOf(reason));
  }
  try {
    if (reason.empty() && watchesAnswer_ && watchesAnswer_(request) &&
        co_await reviewAnswer(session, params, request))
      co_return;
    co_await connection_->call(
        reason.empty() ? cdp::kFetchContinueResponse : cdp::kFetchFailRequest, next, session);
  } catch (const CdpError&) {
    if (request.isMainFrame) heldDocumentFailure_.reset();  // the navigation was given up meanwhile
  }
}

// True when the page got the reviewer's answer instead of Chromium's.
asio::awaitable<bool> ChromiumWebView::reviewAnswer(const std::string& session, const Json& params,
                                                    const InterceptedRequest& request) {
  FetchedAnswer answer{request.url,
                       request.method,
                       request.resourceType,
                       params.value("responseStatusCode", 0u),
                       params.value("responseStatusText", std::string()),
                       {}};
  const Json headers = params.value("responseHeaders", Json::array());
  for (const auto& header : headers) {
    answer.headers.emplace_back(header.value("name", std::string()),
                                header.value("value", std::string()));
  }
  auto requestId = params.value("requestId", std::string());
  BodyReader readBody = [this, session,
                         requestId]() -> asio::awaitable<std::optional<std::string>> {
    try {
      Json which = {{"requestId", requestId}};
      auto got = co_await connection_->call(cdp::kFetchGetResponseBody, which, session);
      auto body = got.value("body", std::string());
      if (!got.value("base64Encoded", false)) co_return body;
      co_return decodeBase64(body);
    } catch (const CdpError& e) {
      kivLogKey(std::string("[kiv-webview] answer body not readable: ") + e.what());
      co_return std::nullopt;
    }
  };
  auto replacement = co_await reviewer_(std::move(answer), std::move(readBody));
  if (!replacement) co_return false;
  co_await fulfil(session, requestId, *replacement, request.method);
  co_return true;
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
  auto opening = devToolsOpening_;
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

asio::awaitable<std::optional<Json>> ChromiumWebView::history() {
  try {
    co_return co_await connection_->call(cdp::kPageGetNavigationHistory, Json::object(),
                                         sessionId_);
  } catch (const CdpError&) {
    co_return std::nullopt;
  }
}

namespace {

// The blank document a web view starts on is not a page to go back to.
bool isBlankEntry(const Json& entry) {
  auto url = entry.value("url", std::string());
  return startsWith(url, "about:") || startsWith(url, "data:");
}

// The nearest real history entry in the direction of `step`, or -1.
int nearestEntry(const Json& history, int step) {
  const Json& list = history["entries"];
  for (int index = history.value("currentIndex", 0) + step;
       index >= 0 && index < static_cast<int>(list.size()); index += step) {
    if (!isBlankEntry(list[index])) return index;
  }
  return -1;
}

}  // namespace

asio::awaitable<void> ChromiumWebView::goBy(int step) {
  auto self = shared_from_this();
  auto entries = co_await history();
  if (!entries) co_return;
  int index = nearestEntry(*entries, step);
  if (index < 0) co_return;
  Json params = {{"entryId", (*entries)["entries"][index]["id"]}};
  co_await connection_->call(cdp::kPageNavigateToHistoryEntry, params, sessionId_);
}

asio::awaitable<void> ChromiumWebView::goBack() {
  co_await goBy(-1);
}
asio::awaitable<void> ChromiumWebView::goForward() {
  co_await goBy(1);
}

asio::awaitable<bool> ChromiumWebView::canGoBack() {
  auto entries = co_await history();
  co_return entries&& nearestEntry(*entries, -1) >= 0;
}

asio::awaitable<bool> ChromiumWebView::canGoForward() {
  auto entries = co_await history();
  co_return entries&& nearestEntry(*entries, 1) >= 0;
}

namespace {

std::string cookieKey(const Json& cookie) {
  return cookie.value("name", std::string()) + '\n' + cookie.value("domain", std::string()) + '\n' +
         cookie.value("path", std::string());
}

}  // namespace

// Chromium lists a URL's cookies in no set order. A browser sends longer paths
// first, then older cookies first: the order of the whole store's list.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> ChromiumWebView::cookiesFor(
    std::string url) {
  auto self = shared_from_this();
  Json query = {{"urls", Json::array({url})}};
  auto forUrl = co_await connection_->call(cdp::kNetworkGetCookies, query, sessionId_);
  auto matching = forUrl.value("cookies", Json::array());
  if (matching.size() > 1) {
    auto everything =
        co_await connection_->call(cdp::kNetworkGetAllCookies, Json::object(), sessionId_);
    std::map<std::string, std::size_t> age;
    for (const auto& cookie : everything.value("cookies", Json::array()))
      age.emplace(cookieKey(cookie), age.size());
    auto rank = [&](const Json& cookie) {
      auto found = age.find(cookieKey(cookie));
      auto pathLength = cookie.value("path", std::string()).size();
      return std::pair(-static_cast<long>(pathLength),
                       found == age.end() ? age.size() : found->second);
    };
    std::stable_sort(matching.begin(), matching.end(),
                     [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
  }
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& cookie : matching) {
    cookies.emplace_back(cookie.value("name", std::string()), cookie.value("value", std::string()));
  }
  co_return cookies;
}

asio::awaitable<void> ChromiumWebView::storeCookies(std::string url,
                                                    std::vector<SetCookie> cookies) {
  auto self = shared_from_this();
  for (const auto& cookie : cookies) {
    // Chromium refuses what a browser would refuse (a foreign domain, Secure
    // over http, SameSite=None without Secure); the others still count.
    try {
      Json params = setCookieParams(url, cookie);  // a named local: see addUserScript
      auto stored = co_await connection_->call(cdp::kNetworkSetCookie, params, sessionId_);
      if (!stored.value("success", true)) {
        kivLogKey("[kiv-webview] cookie refused: " + cookie.name + " for " + url);
      }
    } catch (const CdpError& e) {
      kivLogKey("[kiv-webview] cookie refused: " + cookie.name + " for " + url + ": " + e.what());
    }
  }
}

}  // namespace kiv

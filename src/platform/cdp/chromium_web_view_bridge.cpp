/*
 * Carries calls from page scripts to C++ handlers and sends the results back as script evaluated
 * in the calling context. A binding event is matched to its recorded context, whose origin and
 * frame decide whether the call is answered or refused. Accepted calls run as detached coroutines
 * in answerCall, refused ones go through refuseCall, and both end in reply, which names the call
 * by its id. Intercepted XHR calls take the same path under a reserved name.
 */
#include "base/spawn.hpp"
#include "cdp_scripts.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_web_view.hpp"

// The bridge: page calls to named handlers, and their answers.
namespace kiv {
namespace asio = boost::asio;

namespace {

constexpr const char* kAjaxHandler = "__kivAjax";
constexpr const char* kFullscreenHandler = "__kivFullscreen";
constexpr const char* kDevToolsHandler = "__kivDevTools";

// The fallback covers a missing position or a non-array; a null that is present still goes through
// jsonAsText.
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
      // A malformed entry is dropped alone: [["A","1"],["B"]] yields just A with value 1.
      if (pair.is_array() && pair.size() == 2) {
        request.headers.emplace_back(jsonAsText(pair[0]), jsonAsText(pair[1]));
      }
    }
  }
  // Only a JSON true counts; 1 or "true" gives sameOrigin.
  bool withCredentials = args.size() > 4 && args[4].is_boolean() && args[4].get<bool>();
  request.credentials = withCredentials ? Credentials::include : Credentials::sameOrigin;
  // Taken from the recorded context, not from the arguments, so the calling script cannot choose
  // it.
  request.pageOrigin = caller.origin;
  return request;
}

}  // namespace

void ChromiumWebView::addHandler(const std::string& name, Handler handler, bool openToCompanions) {
  // Registering a name again replaces both the handler and its openness to companions.
  handlers_[name] = {std::move(handler), openToCompanions};
}

void ChromiumWebView::setServedFrames(ServedFrames frames) {
  served_ = std::move(frames);
}

// The script runs only in a frame the shell serves.
std::string ChromiumWebView::guarded(std::string script) const {
  if (!served_) return script;
  // The newline before the brace matters: a script ending in a // comment would otherwise swallow
  // it.
  return "if (" + served_->scriptCondition() + ") {\n" + script + "\n}";
}

void ChromiumWebView::onBindingCalled(const Json& params, const std::string& session) {
  if (params.value("name", std::string()) != kBindingName) return;
  int contextId = params.value("executionContextId", 0);
  auto call = parseJson(params.value("payload", std::string()));
  if (!call || !call->is_object()) return;
  // Context ids can repeat between sessions, so the key needs both. An unknown context leaves the
  // origin empty.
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
  // The XHR name is tested by itself because answerCall serves it from ajaxInterceptor_, where no
  // openToCompanions flag exists. Other unregistered names are left to answerCall.
  if (!caller.fromSite &&
      (name == kAjaxHandler || (named != handlers_.end() && !named->second.openToCompanions)))
    return refuseCall(session, contextId, *call, caller.origin + " (" + name + ")");
  spawnDetached(executor_, answerCall(session, contextId, *call, caller));
}

// Answered at once, so that nothing waits for a call that will never be answered.
void ChromiumWebView::refuseCall(const std::string& session, int contextId, const Json& call,
                                 const std::string& origin) {
  // Logged once per text. A companion's text includes the handler name, so each refused name logs
  // separately.
  if (refusedOrigins_.insert(origin).second)
    kivLogKey("[kiv] bridge call refused from origin " + (origin.empty() ? "(unknown)" : origin));
  spawnDetached(executor_, reply(session, contextId, call.value("id", 0), false, "refused"));
}

// The caller's promise settles with the value; a frame without the bridge has nothing to settle.
asio::awaitable<void> ChromiumWebView::reply(std::string session, int contextId, int id, bool ok,
                                             Json value) {
  auto self = shared_from_this();
  // The value is embedded as JSON text, which is a valid script expression: refusing call 7
  // evaluates __kivBridgeReply(7, false, "refused").
  std::string settle = "window.__kivBridgeReply && window.__kivBridgeReply(" + std::to_string(id) +
                       ", " + (ok ? "true" : "false") + ", " + toJsonText(value) + ")";
  try {
    Json params = {{"expression", settle}, {"contextId", contextId}};
    co_await connection_->call(cdp::kRuntimeEvaluate, params, session);
  } catch (const CdpError&) {
    // The calling document is gone; nobody waits for the answer any more.
  }
}

// Once a call gets here it is reported as ok, even if its handler throws or no handler has that
// name; the result then stays null.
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
    // Catching here lets control reach the reply below; otherwise the page's promise would stay
    // pending.
    try {
      result = co_await handler->second.handler(args, caller);
    } catch (const std::exception& e) {
      kivLogKey("[kiv-webview] handler " + name + " failed: " + e.what());
    }
  }
  co_await reply(std::move(session), contextId, call.value("id", 0), true, std::move(result));
}

asio::awaitable<void> ChromiumWebView::setAjaxInterceptor(AjaxInterceptor interceptor) {
  auto self = shared_from_this();
  // Read before the assignment below. The hook is added for the first interceptor, and a later one
  // needs no new script because answerCall looks up ajaxInterceptor_ on each call.
  bool first = !ajaxInterceptor_;
  ajaxInterceptor_ = std::move(interceptor);
  if (!first) co_return;
  UserScript hook{std::string(embedded::kXhrHook), true, true};  // a named local: see addUserScript
  co_await addUserScript(hook);
}

}  // namespace kiv

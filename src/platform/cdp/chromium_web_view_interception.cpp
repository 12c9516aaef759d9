#include <algorithm>
#include <map>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_web_view.hpp"

// Interception: requests paused before they go out, and answers held at their head.
namespace kiv {
namespace asio = boost::asio;

namespace {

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

}  // namespace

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

// The document request as the navigation policy sees it: with the reason and
// gesture Chromium told when the navigation was asked for, if it was.
NavigationRequest ChromiumWebView::navigationOf(const Json& params,
                                                const InterceptedRequest& offered) {
  auto frame = params.value("frameId", std::string());
  NavigationRequest navigation{offered.url, "other", false, offered.isMainFrame, frameNamed(frame)};
  if (auto known = requestedNavigations_.find(frame); known != requestedNavigations_.end()) {
    if (known->second.url == offered.url) navigation = known->second;
    navigation.isMainFrame = offered.isMainFrame;
    requestedNavigations_.erase(known);
  }
  return navigation;
}

asio::awaitable<void> ChromiumWebView::handlePaused(std::string session, Json params) {
  auto self = shared_from_this();
  // The start page, caught should interception come on before its request went
  // out: it stays paused, and the first load replaces it.
  const Json& request = params["request"];
  if (!startPageUrl.empty() && request.value("url", std::string()) == startPageUrl) co_return;
  if (params.contains("responseErrorReason") || params.contains("responseStatusCode")) {
    co_await finishAnswer(std::move(session), std::move(params));
    co_return;
  }
  std::string requestId = params.value("requestId", std::string());
  InterceptedRequest offered = requestOf(params, session);
  bool headersGiven = offered.isMainFrame && mergeHeaders(offered.headers, navigationHeaders_);
  if (offered.isMainFrame) documentUrl_ = offered.url;

  try {
    if (navigationPolicy_ && offered.resourceType == "Document" &&
        co_await navigationPolicy_(navigationOf(params, offered)) == NavigationDecision::cancel) {
      Json abort = {{"requestId", requestId}, {"errorReason", "Aborted"}};
      co_await connection_->call(cdp::kFetchFailRequest, abort, session);
      co_return;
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
  bool typed = headerOf(answer.headers, "Content-Type").has_value();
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
  try {
    co_await fulfil(session, requestId, *replacement, request.method);
  } catch (const CdpError& e) {
    // Such as a status Chromium knows no phrase for, given without one: the
    // page gets the site's own answer rather than none.
    kivLogKey(std::string("[kiv-webview] answer not replaced: ") + e.what());
    co_return false;
  }
  co_return true;
}

}  // namespace kiv

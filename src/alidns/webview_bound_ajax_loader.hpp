#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/web_view_port.hpp"

namespace kiv {

class DnsService;

// What the site gave for one API call. A call with no answer whose request may
// have reached the site is not sent again by another road: the page sees it fail.
struct ApiAnswer {
  unsigned status = 0;  // 0 when no answer came
  std::string text;
  // An answer that is no text (an image, a protobuf): its bytes as they came,
  // with its type, and no repair touches it.
  std::optional<std::string> bytes;
  std::string contentType;
  bool requestWritten = false;

  bool answered() const { return status != 0; }
  // No answer, and the site cannot have seen the request.
  bool neverSent() const { return !answered() && !requestWritten; }
};

// What the site's API calls accept, as the site's own pages ask.
inline constexpr const char* kApiAccept = "application/json, text/plain, */*";

// Makes the site's API calls in the application, through the bound client,
// on two roads: the page's fetch/XHR patch calling "kivBoundFetch", and the
// XHR hook, whose request is rewritten to a data URL carrying the answer.
// Neither road changes anything while the fixed site is shown.
class WebViewBoundAjaxLoader {
 public:
  static constexpr auto kReceiveTimeout = std::chrono::seconds(20);
  static constexpr std::size_t kPlainDataUrlLimit = 4096;
  // A URL Chromium refuses at once as a network error (its Base64 is malformed):
  // an XHR sent to it fails as one whose connection broke after sending.
  static constexpr const char* kFailedRequestUrl = "data:text/plain;base64,%";

  explicit WebViewBoundAjaxLoader(std::shared_ptr<DnsService> dns);

  // `credentials` as the page's fetch or XHR asked, from a document of `pageOrigin`
  // (the site's origin when empty).
  // Nothing when the call is not one for the shell, or never left: the page sends it itself.
  boost::asio::awaitable<std::optional<ApiAnswer>> proxyBoundFetch(
      std::string url, std::string method, std::optional<std::string> body,
      Credentials credentials = Credentials::sameOrigin, std::string pageOrigin = {},
      HeaderList pageHeaders = {}) const;
  // The request back (its URL possibly a data URL now, or `kFailedRequestUrl`), or nothing:
  // either way it is sent.
  boost::asio::awaitable<std::optional<AjaxRequest>> interceptAjax(AjaxRequest request) const;

  std::optional<std::string> _resolveBoundUrl(const std::string& url) const;
  bool _isStreamMediaUrl(const std::string& url) const;
  HeaderList _ajaxHeaders(const AjaxRequest& request) const;
  // Each hop the credentials mode lets carry cookies sends the web view's
  // cookies for its URL and stores the cookies its answer sets, as the browser
  // does for its own requests; a hop to another origin goes without the
  // page's Authorization.
  boost::asio::awaitable<ApiAnswer> _fetchText(std::string url, std::optional<std::string> body,
                                               HeaderList headers, std::string method,
                                               Credentials credentials = Credentials::omit,
                                               std::string pageOrigin = "") const;
  // The Origin header the browser sends with such a call: with any cross-origin
  // call, and with a same-origin one that may carry a body.
  std::optional<std::string> _originHeader(const std::string& url, const std::string& method,
                                           const std::string& pageOrigin) const;
  // Whether a call to `url` carries and takes cookies, as the browser decides it.
  bool _sendsCookies(const std::string& url, Credentials credentials,
                     const std::string& pageOrigin) const;

 private:
  std::shared_ptr<DnsService> dns_;
};

bool _isApiPath(const std::string& path);
bool _isStaticAssetPath(const std::string& path);
bool _isJsonBody(const std::string& text);
// fetch's credentials mode by name; what is not "omit" or "include" is "same-origin", its default.
Credentials credentialsNamed(std::string_view name);
// Whether an answer is text the page may get as text: a textual type (or
// none) and valid UTF-8.
bool isTextAnswer(const std::string& contentType, const std::string& decoded,
                  const std::string& body);
// The type a data: URL carries for an answer's bytes: the site's, with its charset.
std::string _dataUrlType(const std::string& contentType);
std::string _dataUrl(const std::string& text, bool isJson);
// A bridge call's headers, given as [name, value] pairs; what is not such a pair is left out.
HeaderList headerPairs(const Json& pairs);

// What "kivBoundFetch" gives the page script for an answer: the text itself,
// {status, body: ""} for an empty answer, or {failed: true} when none came.
Json boundFetchReply(const ApiAnswer& answer);

// The page script of the fetch/XHR road, with the first two stream-host markers written in.
std::string apiFetchPatchScript(const std::vector<std::string>& streamHostMarkers);

}  // namespace kiv

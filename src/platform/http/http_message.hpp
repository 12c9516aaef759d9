#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace kiv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, whatever its case.
std::optional<std::string> headerOf(const HeaderList& headers, std::string_view name);

// Lets a caller stop a request at any point; the request then fails with "cancelled".
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  // The client registers how to stop what is in progress; empty to clear.
  void onCancel(std::function<void()> action) { action_ = std::move(action); }

 private:
  bool cancelled_ = false;
  std::function<void()> action_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // The receive time-out: the exchange fails once no byte of it has moved for
  // this long (from the start, or since the last bytes sent or received, over
  // every redirect); one that keeps moving is never cut. None by default.
  std::optional<Clock::duration> timeout;
  bool followRedirects = true;
  int maxRedirects = 5;
  std::shared_ptr<CancelToken> cancel;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects

  std::optional<std::string> header(std::string_view name) const;
};

// Why an exchange failed, for callers to act on; the result's text says it for the log.
enum class HttpFailure {
  none,
  invalidUrl,
  cancelled,
  timedOut,         // the request's own time-out: no byte moved for that long
  connectTimedOut,  // the client's limit on opening a connection
  connectFailed,    // no connection or no TLS session came about
  exchangeFailed,   // the connection broke off or the answer was no HTTP
  undecodable,      // the body's content coding would not decode
};

// Either a response (whatever its status) or the text of what went wrong.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;
  // Some of the request went out, so the server may have acted on it. A failure
  // without it never left us (no connection, TLS refused): sending it by
  // another road cannot make it happen twice.
  bool requestWritten = false;
  HttpFailure failure = HttpFailure::none;

  bool ok() const { return response.has_value(); }
  static HttpResult failed(HttpFailure why, std::string text, bool written = false) {
    return {std::nullopt, std::move(text), written, why};
  }
};

}  // namespace kiv

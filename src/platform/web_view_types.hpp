#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_message.hpp"

// What the shell and a web view hand each other, whichever browser engine
// stands behind the view.
namespace kiv {

// How an environment's browser is started.
struct BrowserOptions {
  std::string executable = "/usr/lib/chromium/chromium";
  std::filesystem::path userDataDir;
  bool temporaryProfile = false;       // userDataDir is removed once Chromium has ended
  std::vector<std::string> arguments;  // the environment's own, such as resolver rules
  bool headless = true;                // false: its own window, for embedding
  std::map<std::string, std::string> environment;
  // Told the process id as soon as Chromium runs, before it answers: its
  // window can then be caught before it is first shown.
  std::function<void(pid_t)> onSpawned;
  // The host the first page will load, when known at start: Chromium then starts
  // on a page of that site that never loads, and the renderer it starts with
  // takes the site's first document, where the blank start page would have
  // needed a second one, started only once the page is asked for.
  std::string firstSiteHost;
};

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

// `crash`: the renderer ended, which no network error name says.
enum class LoadErrorType { hostLookup, certificate, connect, timeout, crash, other };

struct LoadError {
  std::string url;
  LoadErrorType type = LoadErrorType::other;
  std::string description;  // Chromium's error text, such as net::ERR_NAME_NOT_RESOLVED
  bool isMainFrame = true;  // the page's own document, not one of its resources
  bool isHostLookup() const { return type == LoadErrorType::hostLookup; }
  // No wait mends it: the address refused or dropped the connection, answered
  // nothing, cannot be reached, or is not the site's by its certificate.
  bool isAtADeadAddress() const;
  // The engine knows only that the connection failed (a tunnel, or an
  // intercepted document), not why.
  bool saysNotWhy() const;
};

// The kind of a failure from its network error name, such as net::ERR_NAME_NOT_RESOLVED.
LoadErrorType loadErrorTypeOf(const std::string& description);
// The kind as the log writes it: "HOST_LOOKUP", "CERTIFICATE", "CONNECT", "TIMEOUT",
// "CRASH", "OTHER".
std::string loadErrorTypeName(LoadErrorType type);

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

// One cookie as a Set-Cookie header gives it, read the way browsers read it
// (RFC 6265, section 5.2), ready for the web view's cookie store.
struct SetCookie {
  std::string name;
  std::string value;
  std::string domain;  // the Domain attribute without its leading dot; empty: this host only
  std::string path;    // the Path attribute, else the default path of the answer's URL
  std::optional<double> expires;  // seconds since the epoch; none: the cookie ends with the session
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Strict", "Lax", "None"; empty when not given
  std::string priority;  // "Low", "Medium", "High"; empty when not given
};

}  // namespace kiv

#include "platform/web_view_types.hpp"

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {

LoadErrorType loadErrorTypeOf(const std::string& errorText) {
  if (contains(errorText, "NAME_NOT_RESOLVED") || contains(errorText, "NAME_RESOLUTION_FAILED"))
    return LoadErrorType::hostLookup;
  if (contains(errorText, "ERR_CERT_") || contains(errorText, "SSL"))
    return LoadErrorType::certificate;
  if (contains(errorText, "CONNECTION_REFUSED") || contains(errorText, "ADDRESS_UNREACHABLE"))
    return LoadErrorType::connect;
  if (contains(errorText, "TIMED_OUT")) return LoadErrorType::timeout;
  return LoadErrorType::other;
}

bool LoadError::isAtADeadAddress() const {
  static constexpr std::array kDeadEnds{"CONNECTION_REFUSED",  "CONNECTION_RESET",
                                        "CONNECTION_CLOSED",   "EMPTY_RESPONSE",
                                        "ADDRESS_UNREACHABLE", "SSL_PROTOCOL_ERROR"};
  return type == LoadErrorType::certificate ||
         std::any_of(kDeadEnds.begin(), kDeadEnds.end(),
                     [&](const char* name) { return contains(description, name); });
}

bool LoadError::saysNotWhy() const {
  return description == "net::ERR_TUNNEL_CONNECTION_FAILED" || description == "net::ERR_FAILED";
}

std::string loadErrorTypeName(LoadErrorType type) {
  switch (type) {
    case LoadErrorType::hostLookup:
      return "HOST_LOOKUP";
    case LoadErrorType::certificate:
      return "CERTIFICATE";
    case LoadErrorType::connect:
      return "CONNECT";
    case LoadErrorType::timeout:
      return "TIMEOUT";
    case LoadErrorType::crash:
      return "CRASH";
    case LoadErrorType::other:
      break;
  }
  return "OTHER";
}

namespace {

bool hostUnder(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
    return !domain.empty() && (host == domain || endsWith(host, "." + domain));
  });
}

// The host of an https origin, lower-cased; empty for any other origin.
std::string httpsHostOf(const std::string& origin) {
  auto url = Url::parse(origin);
  return url && url->scheme == "https" ? toLower(url->host) : std::string();
}

}  // namespace

bool ServedFrames::servesSite(const std::string& origin) const {
  auto host = httpsHostOf(origin);
  return !host.empty() && hostUnder(host, siteDomains);
}

bool ServedFrames::servesCompanion(const std::string& origin) const {
  auto host = httpsHostOf(origin);
  if (host.empty()) return false;
  return std::find(companionHosts.begin(), companionHosts.end(), host) != companionHosts.end() ||
         hostUnder(host, companionDomains);
}

std::string ServedFrames::scriptCondition() const {
  Json domains = siteDomains;
  for (const auto& domain : companionDomains) domains.push_back(domain);
  return "(function (hosts, domains) { try {"
         " if (self.origin.indexOf('https://') !== 0) return false;"
         " var host = new URL(self.origin).hostname;"
         " return hosts.indexOf(host) >= 0 || domains.some(function (d) {"
         " return host === d || host.slice(-d.length - 1) === '.' + d; });"
         " } catch (e) { return false; } })(" +
         toJsonText(Json(companionHosts)) + ", " + toJsonText(domains) + ")";
}

}  // namespace kiv

#include "alidns/browser_identity.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace {

constexpr std::array kIdentityHeaders{"user-agent", "accept-language", "sec-ch-ua",
                                      "sec-ch-ua-mobile", "sec-ch-ua-platform"};

// The registrable part of a host, near enough for the test of "same site": its last two labels.
std::string siteOf(const std::string& host) {
  auto last = host.rfind('.');
  if (last == std::string::npos || last == 0) return host;
  auto before = host.rfind('.', last - 1);
  return before == std::string::npos ? host : host.substr(before + 1);
}

}  // namespace

BrowserIdentity& BrowserIdentity::instance() {
  static BrowserIdentity identity;
  return identity;
}

void BrowserIdentity::learnFrom(const HeaderList& headers) {
  HeaderList learnt;
  for (const auto& [name, value] : headers) {
    auto lower = toLower(name);
    if (std::find(kIdentityHeaders.begin(), kIdentityHeaders.end(), lower) !=
        kIdentityHeaders.end())
      learnt.emplace_back(name, value);
  }
  if (!headerOf(learnt, "user-agent")) return;
  std::lock_guard lock(mutex_);
  known_ = std::move(learnt);
}

void BrowserIdentity::learnLanguages(const std::vector<std::string>& languages) {
  auto header = acceptLanguageOf(languages);
  std::lock_guard lock(mutex_);
  acceptLanguage_ = std::move(header);
}

bool BrowserIdentity::knowsLanguages() const {
  std::lock_guard lock(mutex_);
  return !acceptLanguage_.empty();
}

std::string BrowserIdentity::acceptLanguageOf(const std::vector<std::string>& languages) {
  std::string header;
  int tenths = 10;
  for (const auto& language : languages) {
    if (language.empty()) continue;
    if (!header.empty()) header += ",";
    header += language;
    if (tenths < 10) header += ";q=0." + std::to_string(tenths);
    tenths = std::max(1, tenths - 1);
  }
  return header;
}

HeaderList BrowserIdentity::completed(HeaderList headers, const FetchMetadata& fetch) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, value] : known_) {
      if (!headerOf(headers, name)) headers.emplace_back(name, value);
    }
    if (!acceptLanguage_.empty() && !headerOf(headers, "accept-language"))
      headers.emplace_back("Accept-Language", acceptLanguage_);
  }
  const std::pair<const char*, const std::string*> metadata[] = {{"Sec-Fetch-Site", &fetch.site},
                                                                 {"Sec-Fetch-Mode", &fetch.mode},
                                                                 {"Sec-Fetch-Dest", &fetch.dest}};
  for (const auto& [name, value] : metadata) {
    if (!value->empty() && !headerOf(headers, name)) headers.emplace_back(name, *value);
  }
  return headers;
}

HeaderList BrowserIdentity::forWebSocket() const {
  std::lock_guard lock(mutex_);
  HeaderList headers;
  for (const auto& [name, value] : known_) {
    if (toLower(name) == "user-agent") headers.emplace_back(name, value);
  }
  if (!acceptLanguage_.empty()) headers.emplace_back("Accept-Language", acceptLanguage_);
  return headers;
}

std::string BrowserIdentity::siteRelation(const std::string& url, const std::string& pageUrl) {
  auto target = Url::parse(url);
  auto page = Url::parse(pageUrl);
  if (!target || !page) return "cross-site";
  if (target->origin() == page->origin()) return "same-origin";
  bool sameScheme = target->scheme == page->scheme;
  return sameScheme && siteOf(toLower(target->host)) == siteOf(toLower(page->host)) ? "same-site"
                                                                                    : "cross-site";
}

}  // namespace kiv

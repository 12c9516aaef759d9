/*
 * Cuts a site URL down to its origin or host; text that does not parse gives an empty string.
 */
#include "alidns/kiv_site_debug.hpp"

#include "base/url.hpp"

namespace kiv {

std::string kivFixedSiteOrigin(const std::string& fixedSiteUrl) {
  auto url = Url::parse(fixedSiteUrl);
  if (!url) return "";
  return url->scheme + "://" + url->host;
}

std::string kivFixedSiteHost(const std::string& fixedSiteUrl) {
  auto url = Url::parse(fixedSiteUrl);
  return url ? url->host : "";
}

}  // namespace kiv

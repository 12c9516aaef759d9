#include "alidns/kiv_site_debug.hpp"

#include "base/url.hpp"

namespace kiv {

std::string kivFixedSiteOrigin(const std::string& fixedSiteUrl) {
  auto url = Url::parse(fixedSiteUrl);
  if (!url) return "";
  // The port stays: without it the fallback would open another server than the one configured.
  return url->origin();
}

std::string kivFixedSiteHost(const std::string& fixedSiteUrl) {
  auto url = Url::parse(fixedSiteUrl);
  return url ? url->host : "";
}

}  // namespace kiv

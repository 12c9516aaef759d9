#pragma once

#include <string>

namespace kiv {

// The fixed fallback site's origin: scheme "://" host and its port when the URL names one,
// without path or slash.
std::string kivFixedSiteOrigin(const std::string& fixedSiteUrl);

// The host of the fixed fallback site's URL.
std::string kivFixedSiteHost(const std::string& fixedSiteUrl);

}  // namespace kiv

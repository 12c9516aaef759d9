#pragma once

#include <string_view>

namespace kiv {

// The release both executables report, taken from the build's project version.
std::string_view kestruneVersion();

}  // namespace kiv

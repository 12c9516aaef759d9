#include "cli/version.hpp"

namespace kiv {

// Only this file sees the version, so that a new release rebuilds one object.
std::string_view kestruneVersion() {
  return KESTRUNE_VERSION;
}

}  // namespace kiv

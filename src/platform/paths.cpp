#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace kiv {
namespace {

std::optional<std::filesystem::path> fromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> underHome(const char* relative) {
  auto home = fromEnv("HOME");
  if (!home) return std::nullopt;
  return *home / relative;
}

}  // namespace

std::optional<std::filesystem::path> userDataRoot(const std::filesystem::path& overrideRoot) {
  if (!overrideRoot.empty()) return overrideRoot;
  if (auto local = fromEnv("LOCALAPPDATA")) return local;
  if (auto xdg = fromEnv("XDG_DATA_HOME")) return xdg;
  return underHome(".local/share");
}

std::filesystem::path kestruneDataFolder(const std::optional<std::filesystem::path>& dataRoot) {
  return (dataRoot ? *dataRoot : std::filesystem::temp_directory_path()) / "Kestrune";
}

std::optional<std::filesystem::path> userConfigRoot() {
  if (auto xdg = fromEnv("XDG_CONFIG_HOME")) return xdg;
  return underHome(".config");
}

}  // namespace kiv

#include "base/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool makePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // Made with its final mode, so that it is never open to others for a moment.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Someone else's folder (say a planted /tmp/Kestrune) is not ours to use.
  if (info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0) return false;
  return true;
}

std::optional<std::filesystem::path> userConfigRoot() {
  if (auto xdg = fromEnv("XDG_CONFIG_HOME")) return xdg;
  return underHome(".config");
}

}  // namespace kiv

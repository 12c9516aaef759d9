#pragma once

#include <filesystem>
#include <string>

namespace kiv {

// Each run starts from an empty folder: what an earlier run left there names that run's test
// world (a stored endpoint on an address that is gone) or asks for a password (an NSS database).
inline std::filesystem::path freshFolder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(folder);
  return folder;
}

}  // namespace kiv

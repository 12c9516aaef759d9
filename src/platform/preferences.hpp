#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace kiv {

// The per-user key-value store of strings: one JSON object in a file, replaced
// atomically on every write. A damaged file is reported, moved aside (so nothing
// in it is lost) and the store starts empty.
class Preferences {
 public:
  explicit Preferences(std::filesystem::path file);

  std::optional<std::string> getString(const std::string& key) const;
  // Throws std::runtime_error when the file cannot be written; memory keeps the value.
  void setString(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  void write() const;

  std::filesystem::path file_;
  Json values_ = Json::object();
};

// The process's one store, <data>/Kestrune/shared_preferences.json.
Preferences& kivPreferences();
void openKivPreferences(const std::filesystem::path& file);

}  // namespace kiv

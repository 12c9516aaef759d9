#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/background_file_writer.hpp"

namespace kiv {

// The per-user key-value store of strings: one JSON object in a file, replaced
// atomically on every write. A damaged file is reported, moved aside (so nothing
// in it is lost) and the store starts empty.
class Preferences {
 public:
  explicit Preferences(std::filesystem::path file);
  ~Preferences();

  std::optional<std::string> getString(const std::string& key) const;
  // Without background writing, throws std::runtime_error when the file cannot
  // be written; memory keeps the value either way.
  void setString(const std::string& key, const std::string& value);
  void remove(const std::string& key);

  // From now on the file is written on a thread of its own, the newest values
  // replacing any still waiting; a failed write is logged.
  void writeInBackground();
  // Returns once every value set so far is on disk (background writing only).
  void flush();
  std::size_t backgroundWrites() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  void write() const;

  std::filesystem::path file_;
  Json values_ = Json::object();
  std::unique_ptr<BackgroundFileWriter> writer_;
};

// The process's one store, <data>/Kestrune/shared_preferences.json.
Preferences& kivPreferences();
void openKivPreferences(const std::filesystem::path& file);

}  // namespace kiv

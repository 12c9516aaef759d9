#include "platform/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/kiv_log.hpp"
#include "base/paths.hpp"

namespace kiv {
namespace {

std::unique_ptr<Preferences> processPreferences;

void writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// "<file>.damaged", or the first "<file>.damaged.N" not taken: an earlier
// damaged copy may be the one worth rescuing.
std::filesystem::path freeAsideName(const std::filesystem::path& file) {
  auto aside = file;
  aside += ".damaged";
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(aside, ec); ++n) {
    aside = file;
    aside += ".damaged." + std::to_string(n);
  }
  return aside;
}

// Replaces the file with the text, atomically and durably: the file always
// parses, and a crash leaves the last complete value.
void replaceFile(const std::filesystem::path& file, const std::string& text) {
  if (!makePrivateFolder(file.parent_path())) {
    throw std::runtime_error("cannot write " + file.string() +
                             ": its folder cannot be made private");
  }
  auto temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(errno));
  }
  try {
    // A stale temporary keeps its old mode through O_TRUNC, and the rename
    // hands that mode on to the store.
    if (::fchmod(fd, 0600) != 0)
      throw std::runtime_error(std::string("chmod failed: ") + std::strerror(errno));
    writeWhole(fd, text);
    if (::fsync(fd) != 0)
      throw std::runtime_error(std::string("fsync failed: ") + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + file.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {
  load();
}

// The writer writes what is still waiting before it goes.
Preferences::~Preferences() = default;

void Preferences::load() {
  std::ifstream in(file_);
  if (!in) return;
  // The store holds the endpoint and DoH answers: its owner's alone, even when
  // the file was made with wider modes elsewhere.
  ::chmod(file_.c_str(), 0600);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return;
  auto json = parseJson(text.str());
  if (json && json->is_object()) {
    values_ = std::move(*json);
    return;
  }
  auto aside = freeAsideName(file_);
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  kivLogKey("[kiv] preferences file " + file_.string() + " is damaged; moved to " + aside.string() +
            ", starting empty");
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void Preferences::setString(const std::string& key, const std::string& value) {
  values_[key] = value;
  write();
}

void Preferences::remove(const std::string& key) {
  if (values_.erase(key) > 0) write();
}

void Preferences::write() const {
  auto text = toJsonText(values_);
  if (writer_) {
    writer_->submit(std::move(text));
  } else {
    replaceFile(file_, text);
  }
}

void Preferences::writeInBackground() {
  if (writer_) return;
  auto file = file_;
  writer_ = std::make_unique<BackgroundFileWriter>(
      [file](const std::string& text) { replaceFile(file, text); },
      [file](const std::string& error) {
        kivLogKey("[kiv] preferences not saved to " + file.string() + ": " + error);
      });
}

void Preferences::flush() {
  if (writer_) writer_->flush();
}

std::size_t Preferences::backgroundWrites() const {
  return writer_ ? writer_->writesDone() : 0;
}

Preferences& kivPreferences() {
  if (!processPreferences) throw std::logic_error("preferences used before they were opened");
  return *processPreferences;
}

void openKivPreferences(const std::filesystem::path& file) {
  processPreferences = std::make_unique<Preferences>(file);
  processPreferences->writeInBackground();
}

}  // namespace kiv

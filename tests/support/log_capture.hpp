#pragma once

#include <string>

#include "base/kiv_log.hpp"
#include "support/temp_dir.hpp"

namespace kiv::test {

// Opens the program's log in a temporary folder and reads back what reached it.
class LogCapture {
 public:
  LogCapture() { initKivFileLogging(folder_.path()); }

  std::string text() const { return readFile(folder_.path() / "Kestrune" / "kiv.log"); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  int count(const std::string& part) const {
    auto all = text();
    int found = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++found;
    return found;
  }

 private:
  TempDir folder_;
};

}  // namespace kiv::test

#include "base/kiv_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace kiv {
namespace {

using namespace std::chrono;

class KivLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::filesystem::path logFile() const { return temp.path() / "Kestrune" / "kiv.log"; }
  test::TempDir temp;
};

TEST_F(KivLog, TimestampShowsMicrosecondsOnlyWhenTheyAreNotZero) {
  auto base = sys_days{2026y / 12 / 15} + 4h + 5min + 6s;
  EXPECT_EQ(formatLogTimestamp(base), "2026-12-15T04:05:06.000");
  EXPECT_EQ(formatLogTimestamp(base + 7ms), "2026-12-15T04:05:06.007");
  EXPECT_EQ(formatLogTimestamp(base + 7ms + 8us), "2026-12-15T04:05:06.007008");
  EXPECT_EQ(formatLogTimestamp(base + 999999us), "2026-12-15T04:05:06.999999");
}

TEST_F(KivLog, LinesBeforeTheFileIsOpenReachTheConsoleOnly) {
  testing::internal::CaptureStdout();
  kivLogKey("[kiv] early line");
  initKivFileLogging(temp.path());
  kivLogKey("[kiv] late line");
  auto console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[kiv] early line\n[kiv] late line\n");
  auto file = test::readFile(logFile());
  EXPECT_EQ(file.find("early line"), std::string::npos);
  EXPECT_NE(file.find("] [kiv] late line\n"), std::string::npos);
}

TEST_F(KivLog, EachRunAppendsAHeaderAndKeepsWhatWasThere) {
  std::filesystem::create_directories(logFile().parent_path());
  test::writeFile(logFile(), "earlier run\n");
  initKivFileLogging(temp.path());
  kivLogKey("[kiv] first");
  initKivFileLogging(temp.path());  // as the next run would
  kivLogKey("[kiv] second");
  auto text = test::readFile(logFile());
  EXPECT_EQ(text.rfind("earlier run\n--- ", 0), 0u);
  std::size_t headers = 0;
  for (auto at = text.find("\n--- "); at != std::string::npos; at = text.find("\n--- ", at + 1))
    ++headers;
  EXPECT_EQ(headers, 2u);
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST_F(KivLog, WithoutADataFolderNothingIsCreatedAndTheConsoleStillPrints) {
  testing::internal::CaptureStdout();
  initKivFileLogging(std::nullopt);
  kivLogKey("[kiv] console only");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[kiv] console only\n");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_TRUE(kivLogFilePath().empty());
}

TEST_F(KivLog, AnUnwritableFolderLeavesTheConsoleLog) {
  test::writeFile(temp / "plain-file", "");
  initKivFileLogging(temp / "plain-file");
  testing::internal::CaptureStdout();
  kivLogKey("[kiv] still here");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[kiv] still here\n");
}

TEST_F(KivLog, TheLogAndItsFolderAreTheOwnersAloneEvenWhenTheyWereOpenToOthers) {
  auto previousUmask = ::umask(0);  // the modes must not depend on the user's umask
  for (bool existing : {false, true}) {
    test::TempDir root;
    auto folder = root.path() / "Kestrune";
    if (existing) {
      std::filesystem::create_directories(folder);
      test::writeFile(folder / "kiv.log", "earlier run\n");
      ::chmod(folder.c_str(), 0777);
      ::chmod((folder / "kiv.log").c_str(), 0666);
    }
    initKivFileLogging(root.path());
    kivLogKey("[kiv] private line");
    EXPECT_EQ(test::modeOf(folder), 0700u) << (existing ? "existing" : "new");
    EXPECT_EQ(test::modeOf(folder / "kiv.log"), 0600u) << (existing ? "existing" : "new");
    EXPECT_NE(test::readFile(folder / "kiv.log").find("] [kiv] private line\n"), std::string::npos);
  }
  ::umask(previousUmask);
}

struct ConsoleCase {
  const char* message;
  ConsoleLevel level;
  bool forwarded;
};

TEST(WebViewConsoleFilter, ForwardsErrorsPlayerLinesAndStreamLines) {
  const ConsoleCase cases[] = {
      {"anything at all", ConsoleLevel::error, true},
      {"[FLV] demux", ConsoleLevel::log, true},
      {"flv error: 3", ConsoleLevel::warning, true},
      {"MPEG-TS packet", ConsoleLevel::log, true},
      {"[kiv-stream] pushed", ConsoleLevel::log, true},
      {"[flv] lower case", ConsoleLevel::log, false},
      {"site chatter", ConsoleLevel::log, false},
      {"site warning", ConsoleLevel::warning, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldForwardWebViewConsole(c.message, c.level), c.forwarded) << c.message;
  }
}

TEST(KivJsLogFilter, AcceptsOnlyTheListedMarkers) {
  const std::pair<const char*, bool> cases[] = {
      {"upload FAILED", true},
      {"Error in socket", true},
      {"list empty", true},
      {"player Not Ready", true},
      {"posted mid=5 stream=a", true},
      {"POSTED MID=5 stream=a", false},
      {"posted mid=5", false},
      {"relay mid=1 stream=x", true},
      {"[kiv-bridge] x", true},
      {"[kiv-im] x", true},
      {"[kiv-ws] x", true},
      {"[kiv-stream] x", true},
      {"posted sendMatchData stream=1", true},
      {"handler got active=1", true},
      {"handler got active=0", false},
      {"fetch flv failed", true},
      {"xhr flv error", true},
      {"video element error", true},
      {"hello 3 true", false},
  };
  for (const auto& [message, accepted] : cases) {
    EXPECT_EQ(shouldForwardKivJsLog(message), accepted) << message;
  }
}

}  // namespace
}  // namespace kiv

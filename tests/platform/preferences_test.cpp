#include "platform/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kiv {
namespace {

// `file` is built from `temp` and so has to be declared after it. Its folder does not exist at the
// start: the store creates it when it first saves.
class PreferencesStore : public ::testing::Test {
 protected:
  test::TempDir temp;
  std::filesystem::path file = temp / "Kestrune" / "shared_preferences.json";
};

TEST_F(PreferencesStore, ValuesSurviveANewStoreAndKeepEveryOtherKey) {
  {
    Preferences first(file);
    first.setString("a", "1");
    // A value that is itself JSON must come back as the same text, not as a parsed object.
    first.setString("b", "{\"json\":\"text\"}");
    first.setString("a", "2");
  }
  Preferences second(file);
  EXPECT_EQ(second.getString("a"), "2");
  EXPECT_EQ(second.getString("b"), "{\"json\":\"text\"}");
  EXPECT_FALSE(second.getString("c"));
  second.remove("a");
  EXPECT_FALSE(Preferences(file).getString("a"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(PreferencesStore, DamagedFileIsMovedAsideAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(file.parent_path());
  test::writeFile(file, "{\"a\":\"1\", truncated");
  // Capturing surrounds just the constructor, because the damage is found and reported on opening.
  testing::internal::CaptureStdout();
  Preferences store(file);
  auto console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("preferences file " + file.string() + " is damaged"), std::string::npos);
  EXPECT_FALSE(store.getString("a"));
  EXPECT_EQ(test::readFile(file.string() + ".damaged"), "{\"a\":\"1\", truncated");
  store.setString("b", "2");
  EXPECT_EQ(Preferences(file).getString("b"), "2");

  // Damaged again: the first copy stays, the second goes beside it.
  test::writeFile(file, "{\"c\":");
  Preferences again(file);
  EXPECT_EQ(test::readFile(file.string() + ".damaged"), "{\"a\":\"1\", truncated");
  EXPECT_EQ(test::readFile(file.string() + ".damaged.1"), "{\"c\":");
}

// Written on a thread of its own, the file parses at every moment and holds
// the newest values once flushed.
TEST_F(PreferencesStore, WrittenInTheBackgroundTheFileAlwaysParsesAndEndsWithTheNewestValues) {
  Preferences store(file);
  store.writeInBackground();
  store.setString("first", "1");
  store.flush();
  std::atomic<bool> done = false;
  std::atomic<int> unparsable = 0, reads = 0;
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      ++reads;
      if (!Json::accept(text.str())) ++unparsable;
    }
  });
  const int kValues = 300;
  for (int i = 0; i < kValues; ++i)
    store.setString("counter", std::string(2000, 'x') + std::to_string(i));
  store.flush();
  done = true;
  reader.join();
  EXPECT_EQ(unparsable, 0) << "of " << reads << " reads";
  EXPECT_LE(store.backgroundWrites(), 1u + kValues);
  Preferences reread(file);
  EXPECT_EQ(reread.getString("counter"), std::string(2000, 'x') + std::to_string(kValues - 1));
  EXPECT_EQ(reread.getString("first"), "1");
}

TEST_F(PreferencesStore, AFailedBackgroundWriteIsLoggedAndTheNextOneStillLands) {
  test::LogCapture log;
  Preferences store(file);
  store.writeInBackground();
  std::filesystem::create_directories(file.string() + ".tmp");
  store.setString("a", "1");
  store.flush();
  EXPECT_TRUE(log.has("[kiv] preferences not saved to " + file.string() + ": cannot write"))
      << log.text();
  EXPECT_EQ(store.getString("a"), "1") << "memory keeps the value";
  std::filesystem::remove(file.string() + ".tmp");
  store.setString("b", "2");
  store.flush();
  EXPECT_EQ(Preferences(file).getString("a"), "1");
}

TEST_F(PreferencesStore, AFailedWriteThrowsAndLeavesTheFileAsItWas) {
  Preferences store(file);
  store.setString("a", "1");
  // A folder in the way of the temporary file makes the write fail, even for root.
  std::filesystem::create_directories(file.string() + ".tmp");
  EXPECT_THROW(store.setString("a", "2"), std::runtime_error);
  // The write failed at the temporary file, before the real one was touched.
  EXPECT_EQ(Preferences(file).getString("a"), "1");
}

TEST_F(PreferencesStore, ValuesOfOtherKindsAreKeptButNotGivenAsText) {
  std::filesystem::create_directories(file.parent_path());
  test::writeFile(file, R"({"n":5,"s":"x"})");
  Preferences store(file);
  EXPECT_FALSE(store.getString("n"));
  store.setString("s", "y");
  // The number is written back as a number although `getString` gives nothing for it.
  EXPECT_EQ(test::readFile(file), R"({"n":5,"s":"y"})");
}

TEST_F(PreferencesStore, TheFileAndItsFolderAreTheOwnersAloneEvenWhenTheyWereOpenToOthers) {
  auto previousUmask = ::umask(0);  // the modes must not depend on the user's umask
  auto folder = file.parent_path();
  auto temporary = file.string() + ".tmp";
  // The order matters: the second round needs the folder the first one created.
  for (bool existing : {false, true}) {
    if (existing) {
      test::writeFile(file, R"({"a":"1"})");
      // If this leftover were reused with its open mode, that mode would pass to the saved file.
      test::writeFile(temporary, "left by a crash");
      ::chmod(folder.c_str(), 0777);
      ::chmod(file.c_str(), 0666);
      ::chmod(temporary.c_str(), 0666);
    }
    Preferences store(file);
    if (existing) {
      EXPECT_EQ(test::modeOf(file), 0600u) << "tightened on open";
    }
    store.setString("b", "2");
    EXPECT_EQ(test::modeOf(folder), 0700u) << (existing ? "existing" : "new");
    EXPECT_EQ(test::modeOf(file), 0600u) << (existing ? "existing" : "new");
    EXPECT_EQ(Preferences(file).getString("b"), "2");
  }
  ::umask(previousUmask);
}

}  // namespace
}  // namespace kiv

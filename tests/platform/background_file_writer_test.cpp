#include "platform/background_file_writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace kiv {
namespace {

// Texts handed over while a write is under way wait together: only the newest
// is written next, and nothing handed over is lost at the end.
TEST(BackgroundFileWriter, TextsWaitingTogetherAreWrittenOnceAsTheNewest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> firstStarted;
  std::vector<std::string> written;  // only the writer's thread touches it until flush
  BackgroundFileWriter writer(
      [&](const std::string& text) {
        if (written.empty()) {
          firstStarted.set_value();
          released.wait();
        }
        written.push_back(text);
      },
      [](const std::string&) {});
  writer.submit("1");
  firstStarted.get_future().wait();
  for (const char* text : {"2", "3", "4"}) writer.submit(text);
  release.set_value();
  writer.flush();
  EXPECT_EQ(written, (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(writer.writesDone(), 2u);
}

TEST(BackgroundFileWriter, WhatStillWaitsIsWrittenBeforeTheWriterGoes) {
  std::vector<std::string> written;
  std::vector<std::string> failures;
  {
    BackgroundFileWriter writer(
        [&](const std::string& text) {
          if (text == "bad") throw std::runtime_error("disk full");
          written.push_back(text);
        },
        [&](const std::string& error) { failures.push_back(error); });
    writer.submit("bad");
    writer.flush();
    writer.submit("last");
  }
  EXPECT_EQ(written, std::vector<std::string>{"last"});
  EXPECT_EQ(failures, std::vector<std::string>{"disk full"});
}

}  // namespace
}  // namespace kiv

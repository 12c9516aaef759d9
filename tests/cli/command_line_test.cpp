#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/version.hpp"
#include "support/temp_dir.hpp"

namespace kiv {
namespace {

// "FILE" in a case stands for a settings file that exists.
struct Case {
  std::vector<std::string> arguments;
  CommandRequest request;
  // Compared just for cases without an expected error, as are the request and the file itself.
  bool namesFile;
  std::string error;
};

const Case kCases[] = {
    {{}, CommandRequest::run, false, ""},
    {{"--help"}, CommandRequest::help, false, ""},
    {{"-h"}, CommandRequest::help, false, ""},
    {{"--version"}, CommandRequest::version, false, ""},
    {{"--version", "--help"}, CommandRequest::help, false, ""},
    {{"--help", "--version"}, CommandRequest::help, false, ""},
    {{"--settings", "FILE"}, CommandRequest::run, true, ""},
    {{"--settings=FILE"}, CommandRequest::run, true, ""},
    {{"--settings", "FILE", "--version"}, CommandRequest::version, true, ""},
    {{"--settings"}, CommandRequest::run, false, "--settings needs a file"},
    {{"--settings="}, CommandRequest::run, true, "--settings needs a file"},
    {{"--settings", "/nonexistent/settings.json"},
     CommandRequest::run,
     true,
     "--settings: no such file: /nonexistent/settings.json"},
    {{"--bogus"}, CommandRequest::run, false, "unknown argument: --bogus"},
    {{"somefile"}, CommandRequest::run, false, "unknown argument: somefile"},
};

TEST(CommandLineTest, ParsesEachCase) {
  test::TempDir temp;
  auto file = temp / "settings.json";
  test::writeFile(file, "{}");
  for (const auto& c : kCases) {
    std::vector<std::string> words = {"kestrune"};
    // Taken by value, because the placeholder is replaced in the copy while the shared table stays
    // unchanged.
    for (auto word : c.arguments) {
      for (auto at = word.find("FILE"); at != std::string::npos; at = word.find("FILE")) {
        word.replace(at, 4, file.string());
      }
      words.push_back(word);
    }
    // Filled after the word list is complete: adding a word later could move the strings and leave
    // these pointers dangling.
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    std::string label = ::testing::PrintToString(c.arguments);

    auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.error, c.error) << label;
    // Once the expected error has been compared, the rest of the result carries no promise, so it
    // is left unchecked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.request, c.request) << label;
    EXPECT_EQ(parsed.settingsFile.has_value(), c.namesFile) << label;
    if (c.namesFile) {
      EXPECT_EQ(*parsed.settingsFile, file) << label;
    }
  }
}

struct Answer {
  CommandLine commandLine;
  // Empty means the caller should carry on with the run; a number is the status to exit with.
  std::optional<int> status;
  std::string out;
  std::string err;
};

TEST(CommandLineTest, AnswersHelpVersionAndErrorsAndLetsRunsThrough) {
  const Answer answers[] = {
      {{CommandRequest::run, {}, ""}, std::nullopt, "", ""},
      {{CommandRequest::help, {}, ""}, 0, "USAGE", ""},
      {{CommandRequest::version, {}, ""}, 0, "prog " + std::string(kestruneVersion()) + "\n", ""},
      {{CommandRequest::help, {}, "unknown argument: -x"},
       kUsageExitStatus,
       "",
       "prog: unknown argument: -x\nTry 'prog --help'.\n"},
  };
  for (const auto& a : answers) {
    std::ostringstream out, err;
    EXPECT_EQ(answerCommandLine(a.commandLine, "prog", "USAGE", out, err), a.status)
        << a.commandLine.error;
    EXPECT_EQ(out.str(), a.out);
    EXPECT_EQ(err.str(), a.err);
  }
}

TEST(CommandLine, TheHelpTextNamesTheProgramItsSummaryOptionsAndClosingNotes) {
  auto help = helpText("prog", "Does things.\n", "Exit status: 0\n");
  EXPECT_EQ(help.rfind("Usage: prog [--settings FILE]\n       prog --help | --version\n\nDoes "
                       "things.\n\nOptions:\n",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find("  --settings FILE  read settings from FILE"), std::string::npos);
  EXPECT_TRUE(help.ends_with("show the version and exit\n\nExit status: 0\n")) << help;
}

}  // namespace
}  // namespace kiv

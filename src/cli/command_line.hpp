#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kiv {

// Exit status for arguments that were not understood (sysexits' EX_USAGE): it
// stays clear of the doctor's step numbers.
inline constexpr int kUsageExitStatus = 64;

enum class CommandRequest { run, help, version };

// What the arguments of either executable ask for. Both take the same options.
struct CommandLine {
  CommandRequest request = CommandRequest::run;
  std::optional<std::filesystem::path> settingsFile;  // --settings FILE
  std::string error;                                  // set when the arguments were not understood
};

// Takes main's arguments as they come, the program name first.
CommandLine parseCommandLine(int argc, const char* const argv[]);

// The --help text both programs share: usage and options around their own
// summary, and `closing` (further notes) after the options.
std::string helpText(std::string_view program, std::string_view summary, std::string_view closing);

// Prints what --help, --version or a usage error asks for and gives the exit
// status; nothing when the program should run.
std::optional<int> answerCommandLine(const CommandLine& commandLine, std::string_view program,
                                     std::string_view usage, std::ostream& out, std::ostream& err);

}  // namespace kiv

#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Console-message levels of the web view.
enum class ConsoleLevel { verbose, log, info, warning, error };

// The one logging function: prints the line and appends it to kiv.log.
void kivLogKey(const std::string& message);

// Opens <dataRoot>/Kestrune/kiv.log for appending and writes the run header.
// Without a data root the program logs to the console only.
void initKivFileLogging(const std::optional<std::filesystem::path>& dataRoot);

// Appends one time-stamped entry when the file log is open.
void _writeFileLog(const std::string& message);

// Prints a line on the console only; never drops a line.
void consolePrint(const std::string& line);

bool shouldForwardWebViewConsole(std::string_view message, ConsoleLevel level);
bool shouldForwardKivJsLog(std::string_view message);

// Local time as YYYY-MM-DDTHH:MM:SS.mmm, with three more digits of microseconds
// only when those are not zero.
std::string formatLogTimestamp(std::chrono::system_clock::time_point when);

// The open log file, for diagnosis output; empty while there is none.
std::filesystem::path kivLogFilePath();

}  // namespace kiv

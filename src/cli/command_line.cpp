#include "cli/command_line.hpp"

#include "cli/version.hpp"

namespace kiv {

namespace {

constexpr std::string_view kSettingsOption = "--settings";

// A file named on the command line is meant to be read: unlike the default
// settings file, its absence is an error rather than "use the built-ins".
std::string checkSettingsFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty()) return "--settings needs a file";
  if (!std::filesystem::is_regular_file(file, ec))
    return "--settings: no such file: " + file.string();
  return "";
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const argv[]) {
  CommandLine out;
  // The first error ends the loop, so a later argument cannot overwrite its message.
  for (int i = 1; i < argc && out.error.empty(); ++i) {
    std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      out.request = CommandRequest::help;
    } else if (argument == "--version") {
      // Help outranks version in either order: "--version --help" and "--help --version" both end
      // as help.
      if (out.request == CommandRequest::run) out.request = CommandRequest::version;
    } else if (argument == kSettingsOption) {
      if (i + 1 == argc) {
        out.error = "--settings needs a file";
      } else {
        // The next argument is taken as the file even if it looks like an option. When the option
        // is repeated, the last file wins.
        out.settingsFile = argv[++i];
        out.error = checkSettingsFile(*out.settingsFile);
      }
    } else if (argument.starts_with(std::string(kSettingsOption) + "=")) {
      out.settingsFile = argument.substr(kSettingsOption.size() + 1);
      out.error = checkSettingsFile(*out.settingsFile);
    } else {
      out.error = "unknown argument: " + std::string(argument);
    }
  }
  return out;
}

std::string helpText(std::string_view program, std::string_view summary, std::string_view closing) {
  std::string name(program);
  return "Usage: " + name + " [--settings FILE]\n       " + name + " --help | --version\n\n" +
         std::string(summary) +
         "\nOptions:\n"
         "  --settings FILE  read settings from FILE instead of $KESTRUNE_SETTINGS,\n"
         "                   else ~/.config/Kestrune/settings.json\n"
         "  -h, --help       show this help and exit\n"
         "      --version    show the version and exit\n\n" +
         std::string(closing);
}

std::optional<int> answerCommandLine(const CommandLine& commandLine, std::string_view program,
                                     std::string_view usage, std::ostream& out, std::ostream& err) {
  // Errors are tested before the request, so "--help --bogus" prints the usage error and gives 64.
  if (!commandLine.error.empty()) {
    err << program << ": " << commandLine.error << "\nTry '" << program << " --help'.\n";
    return kUsageExitStatus;
  }
  switch (commandLine.request) {
    case CommandRequest::help:
      out << usage;
      return 0;
    case CommandRequest::version:
      out << program << " " << kestruneVersion() << "\n";
      return 0;
    case CommandRequest::run:
      break;
  }
  return std::nullopt;
}

}  // namespace kiv

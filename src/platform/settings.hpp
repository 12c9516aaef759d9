#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// The environment variable that may carry the DoH AccessKey secret. The program
// reads it and passes it on to no child process.
inline constexpr const char* kDohSecretVariable = "KESTRUNE_DOH_ACCESS_KEY_SECRET";

// Every value the program treats as configuration, with its built-in default.
// The DoH secret has none: it comes from the settings file or the environment.
struct Settings {
  std::string dohAccountId = "583921";
  std::string dohAccessKeyId = "583921_30518402775314958";
  std::string dohAccessKeySecret;
  std::vector<std::string> dohEndpoints = {"https://223.5.5.5/resolve",
                                           "https://223.6.6.6/resolve"};
  std::string bootstrapDomainRecord = "site.boot.kestrune.net";
  std::string bootstrapAddressRecord = "addr.boot.kestrune.net";
  // The live-stream player page's host, then the chat service's host.
  std::vector<std::string> companionHosts = {"player.kestrune.live", "im.kestrune.live"};
  std::string fixedSiteUrl = "https://www.kestrune.tv/";
  std::vector<std::string> streamHostMarkers = {"pull-flv", "pull-hls", "live-play", "stream-cdn"};
  std::string playerSiteDomain = "kestrune.live";
  std::string runtimeDownloadUrl = "https://www.chromium.org/getting-involved/download-chromium/";
  std::string browserPath = "/usr/lib/chromium/chromium";
  std::string extraCaFile;
  std::string dataDir;

  bool hasDohSecret() const { return !dohAccessKeySecret.empty(); }
};

struct LoadedSettings {
  Settings settings;
  std::optional<std::filesystem::path> file;  // the settings file read, if any
  std::vector<std::string> problems;          // one clear message per rejected value
};

// The settings file: $KESTRUNE_SETTINGS, else <config>/Kestrune/settings.json.
std::optional<std::filesystem::path> settingsFilePath();

// Defaults, overridden by the settings file and the secret's environment variable.
LoadedSettings loadSettings();
LoadedSettings loadSettingsFrom(const std::optional<std::filesystem::path>& file);

// The settings of this process, installed once at start-up.
const Settings& kivSettings();
void installSettings(Settings settings);

}  // namespace kiv

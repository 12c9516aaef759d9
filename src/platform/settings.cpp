/*
 * Builds the settings in layers: the built-in defaults, then the keys of a JSON file, then the
 * secret from the environment, which wins over the file. An unreadable file or a value of the
 * wrong type is reported in the problems and leaves the earlier value in place. Loading installs
 * nothing: until installSettings() is given a result, kivSettings() returns the defaults.
 */
#include "platform/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace kiv {
namespace {

Settings installed;

// Holds references to the parsed object and the problem list, so it must not outlive either.
struct Reader {
  const Json& object;
  const std::string fileName;
  std::vector<std::string>& problems;

  // An absent key keeps the default without a message, while an empty string counts as a value and
  // replaces it.
  void text(const char* key, std::string& target) {
    if (!object.contains(key)) return;
    const auto& value = object.at(key);
    if (value.is_string()) {
      target = value.get<std::string>();
    } else {
      reject(key, "a string");
    }
  }

  void list(const char* key, std::vector<std::string>& target) {
    if (!object.contains(key)) return;
    const auto& value = object.at(key);
    // Gathered apart so that one bad item leaves the target whole: ["a", 5] changes nothing,
    // whereas [] is valid and empties the list.
    std::vector<std::string> items;
    if (value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_string()) return reject(key, "an array of strings");
        items.push_back(item.get<std::string>());
      }
      target = std::move(items);
    } else {
      reject(key, "an array of strings");
    }
  }

  void reject(const char* key, const char* expected) {
    problems.push_back("settings file " + fileName + ": \"" + key + "\" must be " + expected +
                       "; the built-in value stands");
  }
};

void applyFile(const std::filesystem::path& file, LoadedSettings& out) {
  std::ifstream in(file);
  if (!in) {
    out.problems.push_back("settings file " + file.string() +
                           " cannot be read; built-in settings stand");
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto json = parseJson(text.str());
  if (!json || !json->is_object()) {
    out.problems.push_back("settings file " + file.string() +
                           " is not a JSON object; built-in settings stand");
    return;
  }
  // Recorded once the file proves to be a JSON object, even if single values are rejected below.
  out.file = file;
  Settings& s = out.settings;
  Reader read{*json, file.string(), out.problems};
  read.text("dohAccountId", s.dohAccountId);
  read.text("dohAccessKeyId", s.dohAccessKeyId);
  read.text("dohAccessKeySecret", s.dohAccessKeySecret);
  read.list("dohEndpoints", s.dohEndpoints);
  read.text("bootstrapDomainRecord", s.bootstrapDomainRecord);
  read.text("bootstrapAddressRecord", s.bootstrapAddressRecord);
  read.list("companionHosts", s.companionHosts);
  read.text("fixedSiteUrl", s.fixedSiteUrl);
  read.list("streamHostMarkers", s.streamHostMarkers);
  read.text("playerSiteDomain", s.playerSiteDomain);
  read.text("runtimeDownloadUrl", s.runtimeDownloadUrl);
  read.text("browserPath", s.browserPath);
  read.text("extraCaFile", s.extraCaFile);
  read.text("dataDir", s.dataDir);
}

}  // namespace

std::optional<std::filesystem::path> settingsFilePath() {
  // A variable that is set but empty counts as unset.
  if (const char* explicitFile = std::getenv("KESTRUNE_SETTINGS"); explicitFile && *explicitFile) {
    return std::filesystem::path(explicitFile);
  }
  auto config = userConfigRoot();
  if (!config) return std::nullopt;
  return *config / "Kestrune" / "settings.json";
}

LoadedSettings loadSettingsFrom(const std::optional<std::filesystem::path>& file) {
  LoadedSettings out;
  std::error_code ec;
  // With the error code, a failed check does not throw and counts as no file. A missing file is no
  // problem to report, even when the variable named it.
  if (file && std::filesystem::exists(*file, ec)) applyFile(*file, out);
  if (const char* secret = std::getenv(kDohSecretVariable); secret && *secret) {
    out.settings.dohAccessKeySecret = secret;
  }
  return out;
}

LoadedSettings loadSettings() {
  return loadSettingsFrom(settingsFilePath());
}

const Settings& kivSettings() {
  return installed;
}

// Replaces the object in place, so references from kivSettings() see the new values. No lock
// guards it: install before other threads read.
void installSettings(Settings settings) {
  installed = std::move(settings);
}

}  // namespace kiv

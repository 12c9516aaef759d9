#include "platform/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace kiv {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  // The secret test below leaves this variable set, and its value would win over the file, so it
  // is cleared before each test.
  void SetUp() override { unsetenv("KESTRUNE_DOH_ACCESS_KEY_SECRET"); }
  LoadedSettings load(const std::string& text) {
    test::writeFile(file, text);
    return loadSettingsFrom(file);
  }
  // Must stay above `file`: members are initialised in declaration order, and the path is built
  // from this directory.
  test::TempDir temp;
  std::filesystem::path file = temp / "settings.json";
};

TEST_F(SettingsFile, OverridesTheValuesItNames) {
  auto loaded = load(R"({"dohAccountId":"111111","dohEndpoints":["https://127.0.0.41:1/resolve"],
                        "fixedSiteUrl":"https://localhost/","unknownKey":5})");
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_EQ(loaded.file, file);
  EXPECT_EQ(loaded.settings.dohAccountId, "111111");
  EXPECT_EQ(loaded.settings.dohEndpoints, std::vector<std::string>{"https://127.0.0.41:1/resolve"});
  EXPECT_EQ(loaded.settings.fixedSiteUrl, "https://localhost/");
  EXPECT_EQ(loaded.settings.bootstrapDomainRecord, Settings{}.bootstrapDomainRecord);
}

TEST_F(SettingsFile, AValueOfTheWrongKindIsNamedAndTheDefaultStands) {
  auto loaded =
      load(R"({"dohAccountId":123456,"companionHosts":["a",2],"playerSiteDomain":"p.test"})");
  ASSERT_EQ(loaded.problems.size(), 2u);
  EXPECT_NE(loaded.problems[0].find(file.string()), std::string::npos);
  EXPECT_NE(loaded.problems[0].find("\"dohAccountId\" must be a string"), std::string::npos);
  EXPECT_NE(loaded.problems[1].find("\"companionHosts\" must be an array of strings"),
            std::string::npos);
  EXPECT_EQ(loaded.settings.dohAccountId, Settings{}.dohAccountId);
  EXPECT_EQ(loaded.settings.companionHosts, Settings{}.companionHosts);
  EXPECT_EQ(loaded.settings.playerSiteDomain, "p.test");
}

TEST_F(SettingsFile, AFileThatDoesNotParseIsReportedAndIgnored) {
  auto loaded = load("{\"dohAccountId\": ");
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_NE(loaded.problems[0].find(file.string() + " is not a JSON object"), std::string::npos);
  EXPECT_EQ(loaded.settings.dohAccountId, Settings{}.dohAccountId);
}

TEST_F(SettingsFile, SecretComesFromTheFileOrTheEnvironmentAndIsNeverEchoed) {
  auto fromFile = load(R"({"dohAccessKeySecret":"00112233445566778899aabbccddeeff","dataDir":7})");
  EXPECT_EQ(fromFile.settings.dohAccessKeySecret, "00112233445566778899aabbccddeeff");
  for (const auto& problem : fromFile.problems)
    EXPECT_EQ(problem.find("0011223344"), std::string::npos);
  setenv("KESTRUNE_DOH_ACCESS_KEY_SECRET", "ffeeddccbbaa99887766554433221100", 1);
  EXPECT_EQ(loadSettingsFrom(file).settings.dohAccessKeySecret, "ffeeddccbbaa99887766554433221100");
}

TEST_F(SettingsFile, NoFileMeansBuiltInValuesWithoutASecret) {
  auto loaded = loadSettingsFrom(temp / "absent.json");
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_FALSE(loaded.file);
  EXPECT_FALSE(loaded.settings.hasDohSecret());
  EXPECT_EQ(loaded.settings.dohEndpoints.size(), 2u);
}

TEST(SettingsPath, EnvironmentNamesTheFile) {
  setenv("KESTRUNE_SETTINGS", "/tmp/elsewhere.json", 1);
  EXPECT_EQ(settingsFilePath(), std::filesystem::path("/tmp/elsewhere.json"));
  // Removed before the next check, since it names the whole path, while XDG_CONFIG_HOME names only
  // a directory to which Kestrune/settings.json is added.
  unsetenv("KESTRUNE_SETTINGS");
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(settingsFilePath(), std::filesystem::path("/tmp/cfg/Kestrune/settings.json"));
}

}  // namespace
}  // namespace kiv

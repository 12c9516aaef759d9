// The AccessKey secret must never leave the process in the clear: not in the
// log, not in the preferences, not in anything else the program writes.
#include <gtest/gtest.h>

#include "alidns/ali_dns_doh.hpp"
#include "base/kiv_log.hpp"
#include "support/doh_fixture.hpp"

namespace kiv {
namespace {

class SecretHandling : public test::DohFixture {};

TEST_F(SecretHandling, NoFileTheProgramWritesHoldsTheSecret) {
  auto dataRoot = temp / "data";
  initKivFileLogging(dataRoot);
  Preferences stored(dataRoot / "Kestrune" / "shared_preferences.json");
  store = std::make_shared<SharedPrefsAliDnsCacheStore>(stored, "ali_dns_cache_v1");
  auto dns = AliDnsClient::create(context.get_executor(), config(), store,
                                  [](const std::string& line) { kivLogKey(line); });
  auto broken = config();
  broken.dohEndpoints.push_back("https://127.0.0.44:1/resolve");  // nobody listens: a failure line
  auto failing = AliDnsClient::create(context.get_executor(), broken, store,
                                      [](const std::string& line) { kivLogKey(line); });

  ASSERT_TRUE(test::runSync(context, dns->resolve(testworld::kAddressRecord)));
  ASSERT_TRUE(test::runSync(context, failing->resolveCname()));
  test::runUntil(context, [&] { return stored.getString("ali_dns_cache_v1").has_value(); });

  const auto& secret = world.account().accessKeySecret;
  int filesRead = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dataRoot)) {
    if (!entry.is_regular_file()) continue;
    ++filesRead;
    EXPECT_EQ(test::readFile(entry.path()).find(secret), std::string::npos) << entry.path();
  }
  EXPECT_EQ(filesRead, 2);  // the log and the preferences
  auto log = test::readFile(dataRoot / "Kestrune" / "kiv.log");
  EXPECT_NE(log.find("fetch ok"), std::string::npos);
  EXPECT_NE(log.find("127.0.0.44:1/resolve -> "), std::string::npos);
}

}  // namespace
}  // namespace kiv

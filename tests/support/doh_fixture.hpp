/*
 * Gives each test its own DoH client, world and loop. The members build on one another in
 * declaration order: the folder first, then the world and the preferences file inside it, and the
 * client last, since making it uses the loop and the preferences. The client's work on this loop
 * moves only while a test runs it.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "alidns/ali_dns_doh.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "world.hpp"

namespace kiv::test {

// A DoH client on the test's own loop, talking to the test world's endpoints,
// with its lines captured and its answers stored in a temporary preferences file.
class DohFixture : public ::testing::Test {
 protected:
  DohFixture() : world(temp / "world"), preferences(temp / "prefs.json") {}

  AliDnsConfig config() const {
    return {
        world.account().accountId,       world.account().accessKeyId,
        world.account().accessKeySecret, {world.doh1().endpointUrl(), world.doh2().endpointUrl()},
        testworld::kDomainRecord,        world.caFile().string()};
  }

  // Each call replaces the store, but with one on the same preferences and key. The log callback
  // captures the fixture, so the client must not log after the fixture is gone.
  std::shared_ptr<AliDnsClient> makeClient(AliDnsConfig configuration) {
    store = std::make_shared<SharedPrefsAliDnsCacheStore>(preferences, "ali_dns_cache_v1");
    return AliDnsClient::create(context.get_executor(), std::move(configuration), store,
                                [this](const std::string& line) { lines.push_back(line); });
  }

  bool logged(const std::string& part) const {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Counts lines, not occurrences: a line holding the text twice adds one.
  int countLines(const std::string& part) const {
    int count = 0;
    for (const auto& line : lines) count += line.find(part) != std::string::npos;
    return count;
  }

  // Adds up both endpoints, so a test need not know which one was asked.
  int queriesFor(const std::string& name) const {
    return world.doh1().queryCount(name) + world.doh2().queryCount(name);
  }

  TempDir temp;
  testworld::World world;
  boost::asio::io_context context;
  Preferences preferences;
  std::shared_ptr<SharedPrefsAliDnsCacheStore> store;
  std::vector<std::string> lines;
  std::shared_ptr<AliDnsClient> client = makeClient(config());
};

}  // namespace kiv::test

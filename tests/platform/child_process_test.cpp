#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "platform/settings.hpp"
#include "support/async.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

class ChildEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(kDohSecretVariable, "00112233445566778899aabbccddeeff", 1);
    setenv("KESTRUNE_CHILD_PROBE", "inherited", 1);
  }
  void TearDown() override {
    unsetenv(kDohSecretVariable);
    unsetenv("KESTRUNE_CHILD_PROBE");
  }

  // What a shell started the given way sees of the secret, of a variable it
  // inherits and of one it is given.
  static std::vector<std::string> script() {
    return {"-c",
            "echo ${KESTRUNE_DOH_ACCESS_KEY_SECRET:-none} ${KESTRUNE_CHILD_PROBE:-none} "
            "${KESTRUNE_GIVEN:-none}"};
  }

  boost::asio::io_context context;
};

TEST_F(ChildEnvironment, NoChildInheritsTheDohSecretButEverythingElse) {
  auto viaRunCommand =
      runSync(context, runCommand(context.get_executor(), "/bin/sh", script(), 30s));
  EXPECT_EQ(viaRunCommand.output, "none inherited none\n");

  // The browser's way: an environment on top of ours, here even naming the secret.
  ChildProcess::Options options{
      "/bin/sh", script(), {{kDohSecretVariable, "ffeeddcc"}, {"KESTRUNE_GIVEN", "given"}}};
  options.captureOutput = true;
  auto child = ChildProcess::spawn(context.get_executor(), options);
  auto viaSpawn = runSync(context, child->readOutput());
  EXPECT_EQ(runSync(context, child->waitForExit()), 0);
  EXPECT_EQ(viaSpawn, "none inherited given\n");
}

TEST(ChildDescriptors, AChildHoldsOnlyWhatItWasGiven) {
  boost::asio::io_context context;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);  // not close-on-exec, as Asio's sockets are not
  ChildProcess::Options options{"/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}, {}};
  options.captureOutput = true;
  options.descriptors = {{pipe[0], 3}};
  auto child = ChildProcess::spawn(context.get_executor(), options);
  auto listed = runSync(context, child->readOutput());
  EXPECT_EQ(runSync(context, child->waitForExit()), 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
  // ls's own directory handle shows as one more number after the ones given.
  EXPECT_EQ(listed.substr(0, 8), "0 1 2 3 ") << listed;
  EXPECT_LE(listed.size(), 10u) << listed;
}

}  // namespace
}  // namespace kiv

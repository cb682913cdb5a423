/*
 * Checks CommandLine's argument splitting, usage errors and help text through a Console writing to
 * two temporary files that are read back after each call.
 */
#include "host/ctl/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace kyr::ctl {
namespace {

// A console whose output lands in files, to be read back.
class CommandLineTest : public ::testing::Test {
 protected:
  // The files are truncated and owner-only. They are not terminals, so no status line mixes into
  // the output.
  CommandLineTest()
      : out_(::open(dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)),
        err_(::open(dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)),
        console_(out_, err_) {}
  ~CommandLineTest() override {
    ::close(out_);
    ::close(err_);
  }

  std::string Out() const { return testing::ReadTextFile(dir_.Join("out")); }
  std::string Err() const { return testing::ReadTextFile(dir_.Join("err")); }

  testing::TempDir dir_;
  int out_, err_;
  Console console_;
};

TEST_F(CommandLineTest, OptionsMayStandBeforeBetweenAndAfterTheArguments) {
  CommandLine cl("copy", "[options] SRC DST", "Copies.");
  std::string mode;
  bool json = false;
  cl.Option("mode", "M", &mode, "the mode");
  cl.Flag("json", &json, "JSON");
  EXPECT_EQ(cl.ParseOrExit({"a", "--mode", "sync", "b", "--json", "--", "--c", "-d"}, console_),
            std::nullopt);
  EXPECT_EQ(cl.args(), (std::vector<std::string>{"a", "b", "--c", "-d"}));
  EXPECT_EQ(mode, "sync");
  EXPECT_TRUE(json);
  EXPECT_EQ(Err(), "");
}

TEST_F(CommandLineTest, UsageErrorsAndHelp) {
  CommandLine cl("show", "[options] ID", "Shows one task.");
  std::string dir;
  cl.Option("work-dir", "DIR", &dir, "the work directory");
  // Both calls fail, and their two messages accumulate in the error file in call order.
  EXPECT_EQ(cl.ParseOrExit({"x", "--bogus"}, console_), kExitUsage);
  EXPECT_EQ(cl.ParseOrExit({"--work-dir"}, console_), kExitUsage);
  EXPECT_EQ(Err(),
            "kyr-rsyncctl show: unknown option --bogus\n"
            "Usage: kyr-rsyncctl show [options] ID\n"
            "Run \"kyr-rsyncctl show --help\" for more.\n"
            "kyr-rsyncctl show: a value is missing after --work-dir\n"
            "Usage: kyr-rsyncctl show [options] ID\n"
            "Run \"kyr-rsyncctl show --help\" for more.\n");
  // --help wins even after an argument. The help text ends in a line feed and Out adds another,
  // hence the blank last line.
  EXPECT_EQ(cl.ParseOrExit({"x", "--help"}, console_), kExitOk);
  EXPECT_EQ(Out(),
            "Usage: kyr-rsyncctl show [options] ID\n\nShows one task.\n\n"
            "Options:\n  --work-dir DIR  the work directory\n\n");
}

}  // namespace
}  // namespace kyr::ctl

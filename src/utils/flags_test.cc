/*
 * Drives FlagSet through a table of argument lists and, for each one, checks the outcome, both
 * option targets and the error text; it also checks the usage layout. Each case builds a fresh
 * FlagSet with one switch and one text option, so no state carries over between cases.
 */
#include "utils/flags.h"

#include <gtest/gtest.h>

namespace kyr {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  bool version = false;
  std::string config;
  std::string error;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  // Value-initialised, so version starts false and the strings start empty; cases that fail still
  // compare these fields.
  Parsed p{};
  FlagSet fs("/usr/bin/kyr-rsync");
  fs.Bool("version", &p.version, "Show plugin version");
  fs.String("config", &p.config, "Path to plugin config file");
  p.outcome = fs.Parse(args);
  p.error = fs.error();
  return p;
}

TEST(FlagSetTest, ParsesBothDashStylesAndValueForms) {
  using O = FlagSet::Outcome;
  // The expected outcome, the resulting targets and the error text, where empty means none. "rest
  // --version" leaves version false because options stop at "rest". "--version true" sets it
  // because a switch never consumes the following argument.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool version;
    std::string config;
    std::string error;
  } cases[] = {
      {{}, O::kOk, false, "", ""},
      {{"--version"}, O::kOk, true, "", ""},
      {{"-version"}, O::kOk, true, "", ""},
      {{"-version=false"}, O::kOk, false, "", ""},
      {{"--version=T"}, O::kOk, true, "", ""},
      {{"--config", "/a b"}, O::kOk, false, "/a b", ""},
      {{"-config=/x=y"}, O::kOk, false, "/x=y", ""},
      {{"--config="}, O::kOk, false, "", ""},
      {{"--config", "c", "--version"}, O::kOk, true, "c", ""},
      {{"rest", "--version"}, O::kOk, false, "", ""},  // Options end at the first argument.
      {{"--", "--version"}, O::kOk, false, "", ""},
      {{"--version", "true"}, O::kOk, true, "", ""},  // A switch takes no separate value.
      {{"--config"}, O::kError, false, "", "flag needs an argument: -config"},
      {{"--nope"}, O::kError, false, "", "flag provided but not defined: -nope"},
      {{"-version=yes"},
       O::kError,
       false,
       "",
       "invalid boolean value \"yes\" for -version: parse error"},
      {{"---x"}, O::kError, false, "", "bad flag syntax: ---x"},
      {{"-h"}, O::kHelp, false, "", ""},
      {{"-help"}, O::kHelp, false, "", ""},
      {{"--help"}, O::kHelp, false, "", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined text only labels a failing case, so its trailing blank does not matter.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(FlagSetTest, UsageListsOptionsInNameOrder) {
  // v and c are never read; they only give the options somewhere to write.
  bool v;
  std::string c;
  FlagSet fs("/opt/kyr-rsync");
  fs.Bool("version", &v, "Show plugin version");
  fs.String("config", &c, "Path to plugin config file");
  // "config" comes first because it sorts before "version", although it was defined second; only
  // the text option gets " string" after its name.
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/kyr-rsync:\n"
            "  -config string\n"
            "    \tPath to plugin config file\n"
            "  -version\n"
            "    \tShow plugin version\n");
}

}  // namespace
}  // namespace kyr

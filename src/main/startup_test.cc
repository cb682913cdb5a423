#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "utils/base64.h"

namespace kyr {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteTextFile;

std::string Plugin() { return testing::BinDir() + "/kyr-rsync"; }

ProcessResult RunPluginWith(std::vector<std::string> args) {
  args.insert(args.begin(), Plugin());
  return RunProcess(args);
}

class StartupTest : public ::testing::Test {
 protected:
  // Writes a configuration file with the given content and returns its path.
  std::string Config(const std::string& content) {
    std::string path = tmp.Join("config");
    WriteTextFile(path, content);
    return path;
  }
  TempDir tmp;
};

TEST_F(StartupTest, VersionWinsOverEverythingElse) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"--config", "/nonexistent", "--version"}}) {
    ProcessResult r = RunPluginWith(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "v0.0.16\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StartupTest, CommandLineErrorsExitTwoWithUsage) {
  ProcessResult r = RunPluginWith({"--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\nUsage of " + Plugin() +
                       ":\n  -config string\n    \tPath to plugin config file\n"
                       "  -version\n    \tShow plugin version\n");
  EXPECT_EQ(r.out, "");

  r = RunPluginWith({"--config"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("flag needs an argument: -config\nUsage of ")) << r.err;

  r = RunPluginWith({"--version=maybe"});
  EXPECT_EQ(r.exit_code, 2);

  r = RunPluginWith({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("Usage of ")) << r.err;
}

TEST_F(StartupTest, EachConfigurationFailureIsOneErrorLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  } cases[] = {
      {{}, "[ERROR] rsync: missing --config argument\n"},
      {{"--config="}, "[ERROR] rsync: missing --config argument\n"},
      {{"--config", "/nonexistent/cfg"},
       "[ERROR] rsync: failed to read config file: error=\"open /nonexistent/cfg: No such file "
       "or directory\"\n"},
      {{"--config", Config(R"({"api":"x"})")},
       "[ERROR] rsync: failed to decode config base64: error=\"illegal base64 data at input "
       "byte 0\"\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunPluginWith(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[INFO]  rsync: plugin started\n" + c.error_line);
    EXPECT_EQ(r.out, "");
  }
  for (const char* json : {R"({"work_host":-1})", R"({"work_host":"7"})", "[1]", "{"}) {
    SCOPED_TRACE(json);
    ProcessResult r = RunPluginWith({"--config", Config(Base64Encode(json))});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(
        r.err.starts_with("[INFO]  rsync: plugin started\n[ERROR] rsync: failed to "
                          "unmarshal json config: error="))
        << r.err;
  }
}

TEST_F(StartupTest, LogsTheConfigurationWithoutThePrivateKey) {
  std::string json = R"({"api":"http://127.0.0.1:8080/","https":true,
    "cert":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "key":"-----BEGIN PRIVATE KEY-----\nSECRETKEYTEXT\n-----END PRIVATE KEY-----\n",
    "WORK_DIR":"/var/lib/kyr","work_host":12,"app_dir":"/opt/app","other":1})";
  // Broken into lines with CR LF, as an editor might save it.
  std::string b64 = Base64Encode(json);
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 60) wrapped += b64.substr(i, 60) + "\r\n";
  ProcessResult r = RunPluginWith({"--config", Config(wrapped)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "[INFO]  rsync: plugin started\n"
            "[INFO]  rsync: plugin received config: config=\"{http://127.0.0.1:8080/ true "
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n  /var/lib/kyr 12 "
            "/opt/app}\"\n");
  EXPECT_EQ(r.err.find("SECRETKEYTEXT"), std::string::npos);
}

TEST_F(StartupTest, EmptyObjectIsAcceptedWithZeroValues) {
  ProcessResult r = RunPluginWith({"-config=" + Config(Base64Encode("{}") + "\n")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "[INFO]  rsync: plugin started\n"
            "[INFO]  rsync: plugin received config: config=\"{ false    0 }\"\n");
}

}  // namespace
}  // namespace kyr

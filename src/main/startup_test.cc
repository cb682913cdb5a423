#include <gtest/gtest.h>

#include "testutil/pki.h"
#include "testutil/testutil.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/strings.h"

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
  // The certificate cannot be read, so the task service refuses to start.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "[INFO]  rsync: plugin started\n"
      "[INFO]  rsync: plugin received config: config=\"{http://127.0.0.1:8080/ true "
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n  /var/lib/kyr 12 "
      "/opt/app}\"\n"
      "[ERROR] rsync: failed to initialize rsync: error="))
      << r.err;
  EXPECT_EQ(r.err.find("SECRETKEYTEXT"), std::string::npos);
}

TEST_F(StartupTest, KeyOfAnotherCertificateStopsTheStartBeforeTheHandshake) {
  testing::TestPki pki = testing::MakeTestPki(tmp.path());
  std::string json = "{\"https\":true,\"cert\":" + Quote(pki.client_cert_pem) +
                     ",\"key\":" + Quote(pki.other_key_pem) +
                     ",\"work_dir\":" + Quote(tmp.Join("work")) + "}";
  ProcessResult r = RunPluginWith({"--config", Config(Base64Encode(json))});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[ERROR] rsync: failed to initialize rsync: error="), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(pki.other_key_pem.substr(40, 40)), std::string::npos);
}

TEST_F(StartupTest, WithoutTheCookieTheServiceStartsAndTheFrameRefuses) {
  testing::ProcessOptions o;
  o.cwd = tmp.path();  // An empty work_dir keeps the data below the working directory.
  o.unset_env = {"PLUGIN_MAGIC"};
  ProcessResult r =
      testing::RunProcess({Plugin(), "-config=" + Config(Base64Encode("{}") + "\n")}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[INFO]  rsync: plugin started\n"
            "[INFO]  rsync: plugin received config: config=\"{ false    0 }\"\n"
            "[INFO]  rsync: initialize: taskDir=data/rsync tmpDir=data/rsync/tmp\n"
            "[INFO]  rsync: initialize: config=\"{ false    0 }\"\n"
            "This binary is a plugin. These are not meant to be executed directly.\n"
            "Please execute the program that consumes these plugins, which will\n"
            "load any plugins automatically\n");
  EXPECT_TRUE(ListDir(tmp.Join("data/rsync/keys")).ok());
}

}  // namespace
}  // namespace kyr

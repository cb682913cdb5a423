#include "shared/config.h"

#include <gtest/gtest.h>

#include "utils/logger.h"

namespace kyr {
namespace {

TEST(ConfigTest, DecodesEveryFieldWithAnyLetterCase) {
  Result<PluginInitConfig> cfg = DecodePluginInitConfig(
      R"({"API":"https://h/api/","Https":true,"cert":"C","KEY":"K","work_dir":"/w",
          "work_host":42,"app_dir":"/app","unknown":{"x":1}})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->API, "https://h/api/");
  EXPECT_TRUE(cfg->HTTPS);
  EXPECT_EQ(cfg->Cert, "C");
  EXPECT_EQ(cfg->Key, "K");
  EXPECT_EQ(cfg->WorkDir, "/w");
  EXPECT_EQ(cfg->WorkHost, 42u);
  EXPECT_EQ(cfg->AppDir, "/app");
}

TEST(ConfigTest, EmptyObjectGivesZeroValues) {
  Result<PluginInitConfig> cfg = DecodePluginInitConfig("{}");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(DefaultText(*cfg), "{ false    0 }");
}

TEST(ConfigTest, RefusesWrongShapes) {
  for (const char* text : {R"({"work_host":-1})", R"({"work_host":"1"})", R"({"work_host":1.5})",
                           R"({"https":"true"})", R"({"api":1})", "[]", "null", "1", "{"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodePluginInitConfig(text).ok());
  }
}

TEST(ConfigTest, DefaultTextNeverShowsThePrivateKey) {
  PluginInitConfig cfg{"http://api", true, "",    "-----BEGIN PRIVATE KEY-----\nsecret",
                       "/w",         7,    "/app"};
  std::string text = DefaultText(cfg);
  EXPECT_EQ(text, "{http://api true   /w 7 /app}");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kyr

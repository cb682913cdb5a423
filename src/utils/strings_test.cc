/*
 * Table-driven checks of the path helpers, `Quote` escaping, field splitting and trimming, and
 * UTF-8 sanitizing.
 */
#include "utils/strings.h"

#include <gtest/gtest.h>

namespace kyr {
namespace {

TEST(PathTest, CleanJoinDirAndBase) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"/a/../../b", "/b", "/a/../..", "b"},
      {"a/../..", "..", "a/..", ".."},
      {"/tmp/", "/tmp", "/tmp", "tmp"},
      {"backup", "backup", ".", "backup"},
      {"/data/x", "/data/x", "/data", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    // The expected directory is cleaned first, so the table can list raw forms such as `/a/../..`.
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir));
    EXPECT_EQ(BaseName(c.in), c.base);
  }
  EXPECT_EQ(JoinPath({"/w", "data", "rsync"}), "/w/data/rsync");
  EXPECT_EQ(JoinPath({"", "data", "rsync"}), "data/rsync");
  // `/w/` plus `../x` joins to `/w//../x`, which cleans to `/x`; the empty middle element is
  // skipped.
  EXPECT_EQ(JoinPath({"/w/", "", "../x"}), "/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(QuoteTest, EscapesLikeGoQuoting) {
  EXPECT_EQ(Quote("x"), "\"x\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  // Valid CJK text passes raw, while the lone `\xff` is shown as `\xff`.
  EXPECT_EQ(Quote("中\xff"), "\"中\\xff\"");
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  auto f = Fields("  12345\t/data/x y\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "12345");
  EXPECT_EQ(f[2], "y");
  EXPECT_TRUE(Fields(" \t\r\n").empty());
  EXPECT_EQ(TrimSpace(" \n x y \r\n"), "x y");
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  EXPECT_EQ(SanitizeUtf8("ok 中"), "ok 中");
  EXPECT_EQ(SanitizeUtf8("\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // Surrogate.
  EXPECT_EQ(SanitizeUtf8("a\xe4\xb8z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace kyr

/*
 * Checks the quoted form directly, then has bash print every quoted word back so each must come
 * out byte for byte unchanged.
 */
#include "utils/shell_quote.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kyr {
namespace {

TEST(ShellQuoteTest, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("abc"), "'abc'");
  EXPECT_EQ(shellQuote("/data/it's mine"), "'/data/it'\\''s mine'");
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

TEST(ShellQuoteTest, BashSeesEveryWordUnchanged) {
  const std::string words[] = {
      "",
      "plain",
      "two  blanks",
      "it's",
      "''",
      "$HOME `id` $(id) \\n \"q\"",
      "a;b|c&d>e<f",
      "*?[x]~",
      "tab\there",
      "line\nbreak",
      "中文 名字",
      "-rf",
      "--opt=x",
  };
  // `printf '%s\0'` ends each argument with a NUL byte. Empty words and words holding blanks or
  // line breaks therefore stay separable in the output.
  std::string script = "printf '%s\\0'";
  for (const auto& w : words) script += " " + shellQuote(w);
  testing::ProcessResult r = testing::RunProcess({"bash", "-c", script});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& w : words) expected += w + std::string(1, '\0');
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace kyr

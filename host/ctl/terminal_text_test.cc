#include "host/ctl/terminal_text.h"

#include <gtest/gtest.h>

namespace kyr::ctl {
namespace {

TEST(TerminalTextTest, WidthCountsColumnsNotBytes) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"进度", 4},       // Wide characters take two columns.
      {"e\xcc\x81", 1},  // e and a combining acute accent.
      {"\xff"
       "a",
       2},                // An invalid byte takes one.
      {"中\xe4\xb8", 4},  // So does each byte of a cut-off character.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

TEST(TerminalTextTest, FitToWidthNeverSplitsACharacter) {
  EXPECT_EQ(FitToWidth("进度abc", 3), "进");
  EXPECT_EQ(FitToWidth("进度abc", 4), "进度");
  EXPECT_EQ(FitToWidth("进度abc", 5), "进度a");
  EXPECT_EQ(FitToWidth("abc", 10), "abc");
  EXPECT_EQ(FitToWidth("abc", 0), "");
}

TEST(TerminalTextTest, PrintableTextDisarmsControlCharacters) {
  EXPECT_EQ(PrintableText("a\tb\nc\rd"), "a b c d");
  EXPECT_EQ(PrintableText("\x1b[2J\x7f"), " [2J ");
  EXPECT_EQ(PrintableText("x\xc2\x9b"
                          "31m"),
            "x 31m");  // CSI as a C1 control.
  EXPECT_EQ(PrintableText("ok \xff"), "ok \xef\xbf\xbd");
  EXPECT_EQ(PrintableText("正常 text"), "正常 text");
}

TEST(TerminalTextTest, NonBlankLinesTrimsAndSkipsBlankLines) {
  EXPECT_EQ(NonBlankLines("one\r\n\n  two  \n \nthree"),
            (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_TRUE(NonBlankLines("\n \n").empty());
}

}  // namespace
}  // namespace kyr::ctl

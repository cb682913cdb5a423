/*
 * Checks decoding against a table of accepted and refused inputs, the byte offset named in the
 * error, and that encoding round-trips while the unpadded form is a prefix of the padded one.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

namespace kyr {
namespace {

TEST(Base64Test, DecodesStrictStandardBase64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"eyJhIjoxfQ==", true, R"({"a":1})"},
      {"eyJhIjoxfQ==\n", true, R"({"a":1})"},
      {"eyJh\r\nIjox\nfQ=\n=", true, R"({"a":1})"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"eyJhIjoxfQ", false, ""},  // Missing padding.
      {"YWI", false, ""},         // Truncated group.
      {"YW I=", false, ""},       // Blank is not ignored.
      {"YWI=YWI=", false, ""},    // Data after padding.
      {"YQ===", false, ""},       // Too much padding.
      {"=YWI", false, ""},        // Padding first.
      {"YW-_", false, ""},        // URL alphabet.
      {R"({"a":1})", false, ""},  // Plain JSON.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = Base64Decode(c.in);
    // On a mismatch the message shows either the decoded text or the error, so the failing case
    // explains itself.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Base64Test, ErrorNamesTheOffendingByte) {
  // '*' is the third character, which is offset 2 counting from zero, and decoding stops there
  // before it reaches the padding.
  Result<std::string> r = Base64Decode("YW*=");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 2");
}

TEST(Base64Test, EncodeRoundTripsWithAndWithoutPadding) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    std::string padded = Base64Encode(s);
    EXPECT_EQ(padded.size() % 4, 0u);
    EXPECT_EQ(*Base64Decode(padded), s);
    std::string bare = Base64Encode(s, false);
    EXPECT_EQ(bare.find('='), std::string::npos);
    EXPECT_EQ(padded.substr(0, bare.size()), bare);
  }
}

}  // namespace
}  // namespace kyr

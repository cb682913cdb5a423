/*
 * Tests for JSON decoding and writing. `DecodeRec` parses text and fills a `Rec` through a table
 * of key and decoder pairs. The decoding tests cover key case, unknown keys, nulls, values of the
 * wrong type, and invalid UTF-8. The writer tests check string escaping and the indented and
 * compact layouts.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

namespace kyr {
namespace {

struct Rec {
  std::string name;
  uint64_t id = 0;
  int64_t delta = 0;
  bool on = false;
};

Result<Rec> DecodeRec(std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (!j.ok()) return j.error();
  Rec r;
  // Each lambda captures `r` by reference and writes one member. A key that never appears leaves
  // that member at its default, as the null-and-missing test expects.
  const JsonField fields[] = {
      {"name", [&](const Json& v) { return DecodeJsonString(v, "name", &r.name); }},
      {"id", [&](const Json& v) { return DecodeJsonUint64(v, "id", &r.id); }},
      {"delta", [&](const Json& v) { return DecodeJsonInt64(v, "delta", &r.delta); }},
      {"on", [&](const Json& v) { return DecodeJsonBool(v, "on", &r.on); }},
  };
  if (Status s = DecodeJsonObject(*j, "Rec", fields); !s.ok()) return s.error();
  return r;
}

TEST(JsonDecodeTest, MatchesKeysRegardlessOfCaseAndIgnoresUnknownKeys) {
  // `Id` holds 18446744073709551615, which is `UINT64_MAX`, and must decode exactly. The keys
  // `NAME`, `Id` and `On` still match. `extra` and `name2` are skipped without failing.
  Result<Rec> r = DecodeRec(R"({"NAME":"x","Id":18446744073709551615,"delta":-5,"On":true,
                                "extra":[1,{"a":2}],"name2":"y"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->id, UINT64_MAX);
  EXPECT_EQ(r->delta, -5);
  EXPECT_TRUE(r->on);
}

TEST(JsonDecodeTest, NullAndMissingKeysLeaveZeroValues) {
  Result<Rec> r = DecodeRec(R"({"name":null,"id":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->id, 0u);
}

TEST(JsonDecodeTest, RefusesValuesOfTheWrongType) {
  // Each text must fail. 18446744073709551616 is one above `UINT64_MAX` and 9223372036854775808 is
  // one above `INT64_MAX`. The last three cover trailing text and a top level that is not an
  // object.
  for (const char* text : {
           R"({"id":"7"})",                   // Quoted number.
           R"({"id":-1})",                    // Negative unsigned.
           R"({"id":1.5})",                   // Fractional.
           R"({"id":1e3})",                   // Exponent form is not an integer text.
           R"({"id":18446744073709551616})",  // Out of range.
           R"({"delta":9223372036854775808})",
           R"({"name":5})",
           R"({"on":"true"})",
           R"({"name":"x"} trailing)",
           R"([1,2])",
           R"("text")",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeRec(text).ok());
  }
}

TEST(JsonDecodeTest, InvalidUtf8ReadsAsReplacementCharacter) {
  // The literal is split after `\xff` because a C++ hex escape would otherwise swallow the
  // following hex digit `b`.
  Result<Rec> r = DecodeRec(
      "{\"name\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonWriterTest, EscapesLikeTheTaskFileFormat) {
  std::string out;
  AppendJsonString(out, "<a>&\"\\\n\r\t\b\f\x01\x7f 中文 \xE2\x80\xA8\xE2\x80\xA9 \xff");
  EXPECT_EQ(out,
            "\"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f 中文 \\u2028\\u2029 "
            "\\ufffd\"");
}

TEST(JsonWriterTest, IndentedAndCompactLayouts) {
  // The same calls run for both layouts. Indented output puts each member on its own line, two
  // blanks per depth. Empty containers stay `{}` and `[]` in both layouts.
  for (bool indent : {true, false}) {
    JsonWriter w(indent);
    w.BeginObject();
    w.StringField("a", "x");
    w.Key("o");
    w.BeginObject();
    w.IntField("n", -1);
    w.BoolField("b", true);
    w.EndObject();
    w.Key("e");
    w.BeginObject();
    w.EndObject();
    w.Key("l");
    w.BeginArray();
    w.Uint(1);
    w.Uint(2);
    w.EndArray();
    w.Key("z");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    if (indent) {
      EXPECT_EQ(w.text(),
                "{\n  \"a\": \"x\",\n  \"o\": {\n    \"n\": -1,\n    \"b\": true\n  },\n"
                "  \"e\": {},\n  \"l\": [\n    1,\n    2\n  ],\n  \"z\": []\n}");
    } else {
      EXPECT_EQ(w.text(), R"({"a":"x","o":{"n":-1,"b":true},"e":{},"l":[1,2],"z":[]})");
    }
  }
}

}  // namespace
}  // namespace kyr

#include "model/hostapi.h"

#include <gtest/gtest.h>

#include "utils/logger.h"

namespace kyr {
namespace {

TEST(HostApiRecordsTest, WriteTheirKeysInDeclarationOrder) {
  const HostAction action{7, {"file_move", false, R"({"a":1})"}};
  const Command command{18446744073709551615u, "du -sb -- '/data/it'\\''s'"};
  const FileMove move{"copy", {"/keys/src key", "<b>"}, "/work/keys", "10.0.0.1", false};
  const ActionResponse action_response{-3, "ok", action};
  const CommandResponse command_response{0, "ok", {9, "12\t/data\n"}};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {*ToJSONString(action),
       R"({"host_id":7,"action":{"action":"file_move","result":false,"data":"{\"a\":1}"}})"},
      {*ToJSONString(command),
       R"({"host_id":18446744073709551615,"command":"du -sb -- '/data/it'\\''s'"})"},
      {*ToJSONString(move),
       R"({"type":"copy","sources":["/keys/src key","\u003cb\u003e"],"dest":"/work/keys",)"
       R"("name":"10.0.0.1","cover":false})"},
      {*ToJSONString(action_response),
       R"({"code":-3,"message":"ok","data":{"host_id":7,"action":{"action":"file_move",)"
       R"("result":false,"data":"{\"a\":1}"}}})"},
      {*ToJSONString(command_response),
       R"({"code":0,"message":"ok","data":{"host_id":9,"result":"12\t/data\n"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HostApiRecordsTest, DecodeWithKeysInAnyCaseAndIgnoreUnknownKeys) {
  Result<ActionResponse> r = DecodeJsonText<ActionResponse>(
      R"({"CODE":5,"Message":"busy","extra":{"x":[1]},
          "data":{"Host_ID":3,"ACTION":{"action":"file_move","Result":true,"DATA":"why"}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (ActionResponse{5, "busy", {3, {"file_move", true, "why"}}}));

  Result<FileMove> m = DecodeJsonText<FileMove>(
      R"({"type":"cut","SOURCES":["/a","/b"],"dest":"/d","name":"n","cover":true})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (FileMove{"cut", {"/a", "/b"}, "/d", "n", true}));
}

TEST(HostApiRecordsTest, NullAndAbsentKeysLeaveZeroValues) {
  for (const char* text : {R"({})", R"(null)", R"({"code":null,"message":null,"data":null})",
                           R"({"data":{"host_id":null,"result":null}})"}) {
    SCOPED_TRACE(text);
    Result<CommandResponse> r = DecodeJsonText<CommandResponse>(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, CommandResponse{});
  }
}

TEST(HostApiRecordsTest, RefuseValuesOfTheWrongType) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"code":"0"})", "json: cannot unmarshal string into field code of type int64"},
      {R"({"code":1.5})", "json: cannot unmarshal number 1.5 into field code of type int64"},
      {R"({"data":{"host_id":-1}})",
       "json: cannot unmarshal number -1 into field host_id of type uint64"},
      {R"({"data":{"host_id":2.5}})",
       "json: cannot unmarshal number 2.5 into field host_id of type uint64"},
      {R"({"data":{"result":7}})",
       "json: cannot unmarshal number into field result of type string"},
      {R"({"data":[]})", "json: cannot unmarshal array into value of type CommandResult"},
      {R"([1])", "json: cannot unmarshal array into value of type CommandResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CommandResponse> r = DecodeJsonText<CommandResponse>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  Result<ActionResponse> bad_flag =
      DecodeJsonText<ActionResponse>(R"({"data":{"action":{"result":"true"}}})");
  ASSERT_FALSE(bad_flag.ok());
  EXPECT_EQ(bad_flag.error().message(),
            "json: cannot unmarshal string into field result of type bool");
  Result<FileMove> bad_list = DecodeJsonText<FileMove>(R"({"sources":"/a"})");
  ASSERT_FALSE(bad_list.ok());
  EXPECT_EQ(bad_list.error().message(),
            "json: cannot unmarshal string into field sources of type []string");
}

TEST(HostApiRecordsTest, DefaultTextNestsRecordsInBraces) {
  const HostAction action{7, {"file_move", false, R"({"type":"copy"})"}};
  EXPECT_EQ(DefaultText(action), R"({7 {file_move false {"type":"copy"}}})");
  EXPECT_EQ(DefaultText(CommandResponse{0, "ok", {5, "123\t/data\n"}}), "{0 ok {5 123\t/data\n}}");
  EXPECT_EQ(DefaultText(ActionResponse{}), "{0  {0 { false }}}");
  EXPECT_EQ(DefaultText(FileMove{"copy", {"/a", "/b"}, "/d", "n", false}),
            "{copy [/a /b] /d n false}");
  // As a logged value the record is quoted because it holds blanks.
  EXPECT_EQ(Logger::Format(LogLevel::kInfo, "rsync", "sendAction", {"action", action}),
            "[INFO]  rsync: sendAction: action=\"{7 {file_move false {\"type\":\"copy\"}}}\"\n");
}

}  // namespace
}  // namespace kyr

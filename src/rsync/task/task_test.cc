/*
 * Checks the task file format: the exact text the encoder writes for a fully filled record, when
 * "known_size" appears, that decoding the encoded text gives back an equal record, and how
 * leniently the decoder reads keys while still refusing wrong value types. Every test starts from
 * SampleTask, which leaves EndTime, Error and KnownSize at their defaults.
 */
#include "rsync/task/task.h"

#include <gtest/gtest.h>

namespace kyr {
namespace {

// Values are picked to exercise the encoder: a blank in a path, a password with <, >, & and a
// double quote, non-ASCII log text, a fractional second and a non-UTC offset.
TaskInfo SampleTask() {
  TaskInfo t;
  t.ID = "0b8a3c1e-5f2d-4a6b-9c7d-1e2f3a4b5c6d";
  t.Src = "/data/src dir";
  t.SrcHost = {1, "127.0.0.2", 2222, "alice", "privateKey", "/keys/127.0.0.2", ""};
  t.Dst = "/data/dst";
  t.DstHost = {2, "127.0.0.3", 0, "bob", "password", "", "p<w>&d\""};
  t.CacheDir = "/w/data/rsync/tmp/center_0b8a3c1e-5f2d-4a6b-9c7d-1e2f3a4b5c6d";
  t.Mode = "copy";
  t.Status = "running";
  t.Progress = 37;
  t.Step = "src_to_center";
  t.StartTime = Time(1740809109, 42500000, 8 * 3600);
  t.LastLog = "[进度: 74%] 1,048,576  74%   10.00MB/s    0:00:05";
  return t;
}

TEST(TaskFileTest, EncodesTheExactLayout) {
  const char* expected = R"({
  "id": "0b8a3c1e-5f2d-4a6b-9c7d-1e2f3a4b5c6d",
  "src": "/data/src dir",
  "src_host": {
    "id": 1,
    "host": "127.0.0.2",
    "port": 2222,
    "user": "alice",
    "auth_mode": "privateKey",
    "key_path": "/keys/127.0.0.2",
    "password": ""
  },
  "dst": "/data/dst",
  "dst_host": {
    "id": 2,
    "host": "127.0.0.3",
    "port": 0,
    "user": "bob",
    "auth_mode": "password",
    "key_path": "",
    "password": "p\u003cw\u003e\u0026d\""
  },
  "cache_dir": "/w/data/rsync/tmp/center_0b8a3c1e-5f2d-4a6b-9c7d-1e2f3a4b5c6d",
  "mode": "copy",
  "status": "running",
  "progress": 37,
  "step": "src_to_center",
  "start_time": "2025-03-01T14:05:09.0425+08:00",
  "end_time": "0001-01-01T00:00:00Z",
  "error": "",
  "last_log": "[进度: 74%] 1,048,576  74%   10.00MB/s    0:00:05"
})";
  EXPECT_EQ(EncodeTaskFile(SampleTask()), expected);
}

TEST(TaskFileTest, KnownSizeAppearsOnlyWhenNonZero) {
  TaskInfo t = SampleTask();
  t.KnownSize = 123456;
  std::string text = EncodeTaskFile(t);
  // "known_size" comes last, after "last_log", with the same comma, line feed and two-blank
  // indent.
  EXPECT_TRUE(text.ends_with(",\n  \"known_size\": 123456\n}")) << text;
  t.KnownSize = 0;
  EXPECT_EQ(EncodeTaskFile(t).find("known_size"), std::string::npos);
}

TEST(TaskFileTest, RoundTripsEveryField) {
  TaskInfo t = SampleTask();
  t.KnownSize = 99;
  t.EndTime = Time(1740809200, 0, 0);
  // A control byte, a line feed and non-ASCII text make the round trip cover escaping and
  // unescaping.
  t.Error = "step1 error: \x01\n中";
  Result<TaskInfo> back = DecodeTaskFile(EncodeTaskFile(t));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(TaskFileTest, DecodesLenientlyButRefusesWrongTypes) {
  // "ID" and "Progress" match despite letter case, "extra" is skipped, a null "src_host" is
  // accepted, and the zero time text decodes to an unset time.
  Result<TaskInfo> t = DecodeTaskFile(
      R"({"ID":"x","Progress":5,"start_time":"0001-01-01T00:00:00Z","extra":1,"src_host":null})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->ID, "x");
  EXPECT_EQ(t->Progress, 5);
  EXPECT_FALSE(t->StartTime.IsSet());
  EXPECT_EQ(t->KnownSize, 0);

  // In order: a string for a number, an unreadable time, a number for a time, a negative unsigned
  // id, cut-off JSON, and an array at the top level.
  for (const char* bad : {R"({"progress":"5"})", R"({"start_time":"yesterday"})",
                          R"({"start_time":5})", R"({"src_host":{"id":-1}})", "{", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeTaskFile(bad).ok());
  }
}

}  // namespace
}  // namespace kyr

/*
 * Converts TaskInfo to and from its JSON file text. Encoding writes the fields in a fixed order
 * with JsonWriter, and nested host objects are written by WriteHost. Decoding parses the text,
 * then gives DecodeJsonObject a table of key handlers, and each handler decodes its value into a
 * field of the result.
 */
#include "rsync/task/task.h"

#include "utils/json.h"

namespace kyr {
namespace {

void WriteHost(JsonWriter& w, const TaskHost& h) {
  w.BeginObject();
  w.UintField("id", h.ID);
  w.StringField("host", h.Host);
  w.IntField("port", h.Port);
  w.StringField("user", h.User);
  w.StringField("auth_mode", h.AuthMode);
  w.StringField("key_path", h.KeyPath);
  w.StringField("password", h.Password);
  w.EndObject();
}

// A JSON null leaves *out as it was. A string has to parse as RFC 3339, or the parser's error is
// returned.
Status DecodeTime(const Json& j, std::string_view field, Time* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) {
    return Error("Time.UnmarshalJSON: input is not a JSON string (field " + std::string(field) +
                 ")");
  }
  Result<Time> t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

Status DecodeHost(const Json& j, std::string_view field, TaskHost* h) {
  // The handlers capture h by reference, so each key writes straight into the host given by the
  // caller.
  const JsonField fields[] = {
      {"id", [&](const Json& v) { return DecodeJsonUint64(v, "id", &h->ID); }},
      {"host", [&](const Json& v) { return DecodeJsonString(v, "host", &h->Host); }},
      {"port", [&](const Json& v) { return DecodeJsonInt64(v, "port", &h->Port); }},
      {"user", [&](const Json& v) { return DecodeJsonString(v, "user", &h->User); }},
      {"auth_mode", [&](const Json& v) { return DecodeJsonString(v, "auth_mode", &h->AuthMode); }},
      {"key_path", [&](const Json& v) { return DecodeJsonString(v, "key_path", &h->KeyPath); }},
      {"password", [&](const Json& v) { return DecodeJsonString(v, "password", &h->Password); }},
  };
  return DecodeJsonObject(j, field, fields);
}

}  // namespace

std::string EncodeTaskFile(const TaskInfo& t) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  w.StringField("id", t.ID);
  w.StringField("src", t.Src);
  w.Key("src_host");
  WriteHost(w, t.SrcHost);
  w.StringField("dst", t.Dst);
  w.Key("dst_host");
  WriteHost(w, t.DstHost);
  w.StringField("cache_dir", t.CacheDir);
  w.StringField("mode", t.Mode);
  w.StringField("status", t.Status);
  w.IntField("progress", t.Progress);
  w.StringField("step", t.Step);
  w.StringField("start_time", FormatRFC3339Nano(t.StartTime));
  w.StringField("end_time", FormatRFC3339Nano(t.EndTime));
  w.StringField("error", t.Error);
  w.StringField("last_log", t.LastLog);
  // known_size is written only when it is nonzero. When the key is missing, decoding leaves the
  // default-constructed value.
  if (t.KnownSize != 0) w.IntField("known_size", t.KnownSize);
  w.EndObject();
  return w.Take();
}

Result<TaskInfo> DecodeTaskFile(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  TaskInfo t;
  // The key and the output pointer are captured by value, so each handler keeps its own field
  // after str returns.
  auto str = [](std::string_view key, std::string* out) {
    return JsonField{key, [key, out](const Json& v) { return DecodeJsonString(v, key, out); }};
  };
  const JsonField fields[] = {
      str("id", &t.ID),
      str("src", &t.Src),
      {"src_host", [&](const Json& v) { return DecodeHost(v, "src_host", &t.SrcHost); }},
      str("dst", &t.Dst),
      {"dst_host", [&](const Json& v) { return DecodeHost(v, "dst_host", &t.DstHost); }},
      str("cache_dir", &t.CacheDir),
      str("mode", &t.Mode),
      str("status", &t.Status),
      {"progress", [&](const Json& v) { return DecodeJsonInt64(v, "progress", &t.Progress); }},
      str("step", &t.Step),
      {"start_time", [&](const Json& v) { return DecodeTime(v, "start_time", &t.StartTime); }},
      {"end_time", [&](const Json& v) { return DecodeTime(v, "end_time", &t.EndTime); }},
      str("error", &t.Error),
      str("last_log", &t.LastLog),
      {"known_size", [&](const Json& v) { return DecodeJsonInt64(v, "known_size", &t.KnownSize); }},
  };
  // The field table is built first, but nothing is decoded unless the parsed value is an object.
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal non-object value into value of type TaskInfo");
  }
  // Decode errors are returned as they are, and no partly decoded TaskInfo is handed back.
  if (Status s = DecodeJsonObject(*parsed, "TaskInfo", fields); !s.ok()) return s.error();
  return t;
}

}  // namespace kyr

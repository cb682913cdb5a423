#include "model/hostapi.h"

#include "utils/logger.h"

namespace kyr {

void WriteJson(JsonWriter& w, const Action& a) {
  w.BeginObject();
  w.StringField("action", a.Name);
  w.BoolField("result", a.Result);
  w.StringField("data", a.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostAction& a) {
  w.BeginObject();
  w.UintField("host_id", a.HostID);
  w.Key("action");
  WriteJson(w, a.Action);
  w.EndObject();
}

namespace {

// The envelope {"code":..,"message":..,"data":{..}} of both responses.
template <typename Response>
void WriteResponseJson(JsonWriter& w, const Response& r) {
  w.BeginObject();
  w.IntField("code", r.Code);
  w.StringField("message", r.Message);
  w.Key("data");
  WriteJson(w, r.Data);
  w.EndObject();
}

template <typename Response>
Status DecodeResponseJson(const Json& j, std::string_view record, Response* out) {
  const JsonField fields[] = {
      {"code", [&](const Json& v) { return DecodeJsonInt64(v, "code", &out->Code); }},
      {"message", [&](const Json& v) { return DecodeJsonString(v, "message", &out->Message); }},
      {"data", [&](const Json& v) { return DecodeJson(v, &out->Data); }},
  };
  return DecodeJsonObject(j, record, fields);
}

}  // namespace

void WriteJson(JsonWriter& w, const ActionResponse& r) { WriteResponseJson(w, r); }

void WriteJson(JsonWriter& w, const Command& c) {
  w.BeginObject();
  w.UintField("host_id", c.HostID);
  w.StringField("command", c.Line);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CommandResult& r) {
  w.BeginObject();
  w.UintField("host_id", r.HostID);
  w.StringField("result", r.Result);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CommandResponse& r) { WriteResponseJson(w, r); }

void WriteJson(JsonWriter& w, const FileMove& m) {
  w.BeginObject();
  w.StringField("type", m.Type);
  w.Key("sources");
  w.BeginArray();
  for (const auto& s : m.Sources) w.String(s);
  w.EndArray();
  w.StringField("dest", m.Dest);
  w.StringField("name", m.Name);
  w.BoolField("cover", m.Cover);
  w.EndObject();
}

Status DecodeJson(const Json& j, Action* out) {
  const JsonField fields[] = {
      {"action", [&](const Json& v) { return DecodeJsonString(v, "action", &out->Name); }},
      {"result", [&](const Json& v) { return DecodeJsonBool(v, "result", &out->Result); }},
      {"data", [&](const Json& v) { return DecodeJsonString(v, "data", &out->Data); }},
  };
  return DecodeJsonObject(j, "Action", fields);
}

Status DecodeJson(const Json& j, HostAction* out) {
  const JsonField fields[] = {
      {"host_id", [&](const Json& v) { return DecodeJsonUint64(v, "host_id", &out->HostID); }},
      {"action", [&](const Json& v) { return DecodeJson(v, &out->Action); }},
  };
  return DecodeJsonObject(j, "HostAction", fields);
}

Status DecodeJson(const Json& j, ActionResponse* out) {
  return DecodeResponseJson(j, "ActionResponse", out);
}

Status DecodeJson(const Json& j, Command* out) {
  const JsonField fields[] = {
      {"host_id", [&](const Json& v) { return DecodeJsonUint64(v, "host_id", &out->HostID); }},
      {"command", [&](const Json& v) { return DecodeJsonString(v, "command", &out->Line); }},
  };
  return DecodeJsonObject(j, "Command", fields);
}

Status DecodeJson(const Json& j, CommandResult* out) {
  const JsonField fields[] = {
      {"host_id", [&](const Json& v) { return DecodeJsonUint64(v, "host_id", &out->HostID); }},
      {"result", [&](const Json& v) { return DecodeJsonString(v, "result", &out->Result); }},
  };
  return DecodeJsonObject(j, "CommandResult", fields);
}

Status DecodeJson(const Json& j, CommandResponse* out) {
  return DecodeResponseJson(j, "CommandResponse", out);
}

namespace {

Status DecodeStringList(const Json& j, std::string_view field, std::vector<std::string>* out) {
  if (j.is_null()) return {};
  if (!j.is_array()) {
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into field " +
                 std::string(field) + " of type []string");
  }
  std::vector<std::string> list(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (Status s = DecodeJsonString(j[i], field, &list[i]); !s.ok()) return s;
  }
  *out = std::move(list);
  return {};
}

std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

}  // namespace

Status DecodeJson(const Json& j, FileMove* out) {
  const JsonField fields[] = {
      {"type", [&](const Json& v) { return DecodeJsonString(v, "type", &out->Type); }},
      {"sources", [&](const Json& v) { return DecodeStringList(v, "sources", &out->Sources); }},
      {"dest", [&](const Json& v) { return DecodeJsonString(v, "dest", &out->Dest); }},
      {"name", [&](const Json& v) { return DecodeJsonString(v, "name", &out->Name); }},
      {"cover", [&](const Json& v) { return DecodeJsonBool(v, "cover", &out->Cover); }},
  };
  return DecodeJsonObject(j, "FileMove", fields);
}

std::string DefaultText(const Action& a) {
  return StructText({FieldText(a.Name), FieldText(a.Result), FieldText(a.Data)});
}

std::string DefaultText(const HostAction& a) {
  return StructText({FieldText(a.HostID), DefaultText(a.Action)});
}

std::string DefaultText(const ActionResponse& r) {
  return StructText({FieldText(r.Code), FieldText(r.Message), DefaultText(r.Data)});
}

std::string DefaultText(const Command& c) {
  return StructText({FieldText(c.HostID), FieldText(c.Line)});
}

std::string DefaultText(const CommandResult& r) {
  return StructText({FieldText(r.HostID), FieldText(r.Result)});
}

std::string DefaultText(const CommandResponse& r) {
  return StructText({FieldText(r.Code), FieldText(r.Message), DefaultText(r.Data)});
}

std::string DefaultText(const FileMove& m) {
  return StructText({FieldText(m.Type), ListText(m.Sources), FieldText(m.Dest), FieldText(m.Name),
                     FieldText(m.Cover)});
}

}  // namespace kyr

/*
 * Serializes the task-service records to JSON through JsonWriter, one overload per record. Each
 * overload opens an object, writes one field per member and closes it. Composite records call the
 * host or task overload for their nested values, so hosts and tasks always have the same JSON
 * form, whether they stand alone or sit inside another record.
 */
#include "model/service.h"

namespace kyr {

void WriteJson(JsonWriter& w, const RsyncHost& h) {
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

void WriteJson(JsonWriter& w, const RsyncCreateTaskRequest& r) {
  w.BeginObject();
  w.StringField("src", r.Src);
  // Key() names the member, and the nested WriteJson call then supplies its value as a whole
  // object.
  w.Key("src_host");
  WriteJson(w, r.SrcHost);
  w.StringField("dst", r.Dst);
  w.Key("dst_host");
  WriteJson(w, r.DstHost);
  w.StringField("mode", r.Mode);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RsyncCreateTaskResponse& r) {
  w.BeginObject();
  w.StringField("id", r.ID);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RsyncListTaskRequest& r) {
  w.BeginObject();
  w.IntField("page", r.Page);
  w.IntField("page_size", r.PageSize);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RsyncTaskInfo& t) {
  w.BeginObject();
  w.StringField("id", t.ID);
  w.StringField("src", t.Src);
  w.StringField("dst", t.Dst);
  w.StringField("cache_dir", t.CacheDir);
  w.StringField("mode", t.Mode);
  w.StringField("status", t.Status);
  w.IntField("progress", t.Progress);
  w.StringField("step", t.Step);
  w.StringField("start_time", t.StartTime);
  w.StringField("end_time", t.EndTime);
  w.StringField("error", t.Error);
  w.StringField("last_log", t.LastLog);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RsyncListTaskResponse& r) {
  w.BeginObject();
  // Total counts tasks before paging, so it can exceed the number of entries written under
  // "tasks".
  w.IntField("total", r.Total);
  w.Key("tasks");
  w.BeginArray();
  // An empty Tasks vector still yields an empty array, never a missing key.
  for (const auto& t : r.Tasks) WriteJson(w, t);
  w.EndArray();
  w.EndObject();
}

}  // namespace kyr

// JSON reading and writing with the rules the plugin's files and peers rely on.
//
// Reading is typed and strict about types but lenient about keys: an object's keys are matched
// to fields without regard to letter case (an exact match wins), unknown keys are ignored, a
// missing key or null leaves the field untouched, and a value of the wrong JSON type is an
// error (a quoted number, a negative or fractional unsigned integer, ...).
//
// Writing escapes "<", ">", "&", U+2028 and U+2029, writes invalid UTF-8 as \ufffd, keeps
// other non-ASCII text as it is, and emits either compact text or an indented layout with two
// blanks per level and no trailing newline.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr {

using Json = nlohmann::ordered_json;

// Parses one JSON document; invalid UTF-8 inside strings reads as U+FFFD.
Result<Json> ParseJson(std::string_view text);

// Typed conversions of one JSON value. Null leaves *out unchanged and succeeds.
Status DecodeJsonString(const Json& j, std::string_view field, std::string* out);
Status DecodeJsonBool(const Json& j, std::string_view field, bool* out);
Status DecodeJsonInt64(const Json& j, std::string_view field, int64_t* out);
Status DecodeJsonUint64(const Json& j, std::string_view field, uint64_t* out);

// One field of a record: its JSON key and how to store a value into it.
struct JsonField {
  std::string_view key;
  std::function<Status(const Json&)> set;
};

// Decodes an object into fields. Null is accepted and sets nothing; any other non-object value
// is an error naming `record`.
Status DecodeJsonObject(const Json& j, std::string_view record, std::span<const JsonField> fields);

// Builds JSON text in field order.
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);

  // Key and value in one call.
  void StringField(std::string_view key, std::string_view v) {
    Key(key);
    String(v);
  }
  void IntField(std::string_view key, int64_t v) {
    Key(key);
    Int(v);
  }
  void UintField(std::string_view key, uint64_t v) {
    Key(key);
    Uint(v);
  }
  void BoolField(std::string_view key, bool v) {
    Key(key);
    Bool(v);
  }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  void Close(char bracket);

  const bool indent_;
  std::string out_;
  int depth_ = 0;
  bool first_in_container_ = false;
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escapes described above.
void AppendJsonString(std::string& out, std::string_view s);

// Compact JSON text of any record that provides `void WriteJson(JsonWriter&, const T&)`.
template <typename T>
Result<std::string> ToJSONString(const T& value) {
  JsonWriter w(false);
  WriteJson(w, value);
  return w.Take();
}

}  // namespace kyr

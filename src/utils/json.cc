/*
 * Reads JSON through nlohmann's ordered_json and writes it with a streaming writer. Reading cleans
 * the text, parses it and converts values through typed decoders that leave their target alone on
 * null, while DecodeJsonObject routes each key to the setter of its matching field. JsonWriter
 * needs calls that nest properly. Every value call first runs BeforeValue to add the comma and
 * indentation, and Key sets a flag so the next value follows its colon directly. Keys and values
 * share one string escaper.
 */
#include "utils/json.h"

#include <fmt/format.h>

#include "utils/strings.h"

namespace kyr {
namespace {

// Names used in type errors; all three number kinds print as "number".
const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// A quoted number for an int64 field gives "json: cannot unmarshal string into field <field> of
// type int64".
Error TypeError(const Json& j, std::string_view field, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(j), field, want));
}

// JSON numbers as written: a number that is not a whole number in range is refused.
Error NumberError(const Json& j, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", j.dump(),
                           field, want));
}

// Folds only ASCII letters; other bytes must match exactly, so non-ASCII keys never match across
// case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // Invalid UTF-8 is replaced before parsing, so the parser does not refuse such text.
  std::string clean = SanitizeUtf8(text);
  try {
    return Json::parse(clean);
  } catch (const Json::exception& e) {
    // Parse failures become an Error carrying the library's message instead of leaving as
    // exceptions.
    return Error(e.what());
  }
}

Status DecodeJsonString(const Json& j, std::string_view field, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, field, "string");
  *out = j.get_ref<const std::string&>();
  return {};
}

Status DecodeJsonBool(const Json& j, std::string_view field, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, field, "bool");
  *out = j.get<bool>();
  return {};
}

Status DecodeJsonInt64(const Json& j, std::string_view field, int64_t* out) {
  if (j.is_null()) return {};
  // The library stores a non-negative integer as unsigned, so it is checked against INT64_MAX;
  // 9223372036854775808 is refused.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return NumberError(j, field, "int64");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    *out = j.get<int64_t>();
    return {};
  }
  // A number written with a fraction or exponent, such as 1.0, parses as a float and is refused
  // even when whole.
  if (j.is_number_float()) return NumberError(j, field, "int64");
  return TypeError(j, field, "int64");
}

Status DecodeJsonUint64(const Json& j, std::string_view field, uint64_t* out) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    *out = j.get<uint64_t>();
    return {};
  }
  // A negative integer parses as number_integer and is refused here, and so is any float.
  if (j.is_number_integer() || j.is_number_float()) return NumberError(j, field, "uint64");
  return TypeError(j, field, "uint64");
}

Status DecodeJsonObject(const Json& j, std::string_view record, std::span<const JsonField> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(j), record));
  }
  // Keys are visited in document order, so a later key matching the same field overwrites an
  // earlier one. The first failing setter stops decoding, and fields already set keep their new
  // values.
  for (const auto& [key, value] : j.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // An exact match is searched over all fields before any case-insensitive one. With fields "id"
    // and "ID", the key "ID" goes to "ID", and "Id" goes to whichever of the two is listed first.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (Status s = match->set(value); !s.ok()) return s;
  }
  return {};
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // U+2028 and U+2029 are encoded in UTF-8 as E2 80 A8 and E2 80 A9; they are escaped instead of
    // copied.
    if (n == 3 && s.substr(0, 2) == "\xE2\x80" && (s[2] == '\xA8' || s[2] == '\xA9')) {
      out += s[2] == '\xA8' ? "\\u2028" : "\\u2029";
      s.remove_prefix(3);
      continue;
    }
    // Any other valid multi-byte sequence is copied unchanged.
    if (n > 1) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void JsonWriter::Newline() {
  out_ += '\n';
  // Two blanks for each nesting level.
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // A value right after a key gets no comma and no newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing is written between values, so successive top-level values run together.
  if (depth_ == 0) return;
  if (!first_in_container_) out_ += ',';
  first_in_container_ = false;
  if (indent_) Newline();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  first_in_container_ = true;
}

void JsonWriter::Close(char bracket) {
  --depth_;
  // An empty container closes on the same line, as {} or [], because first_in_container_ is still
  // true.
  if (!first_in_container_ && indent_) Newline();
  // The closed container counts as a value of its parent, so the next sibling gets a comma.
  first_in_container_ = false;
  out_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  first_in_container_ = true;
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  // In indented mode a blank follows the colon, as in "key": 1.
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

}  // namespace kyr

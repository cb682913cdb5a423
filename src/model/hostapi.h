// The records exchanged with the host application's HTTP API. Plain values, encoded as JSON
// objects whose keys appear in declaration order; integers travel as JSON numbers.
//
// Decoding is lenient about keys and strict about types: keys match regardless of letter case,
// unknown keys are ignored, an absent key or null leaves the field at its zero value, and a value
// of the wrong JSON type (a string for `code`, a negative or fractional `host_id`) is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace kyr {

// One action the host carries out. In a request `data` is the action's argument (itself a JSON
// text carried as a string); in a response it is the host's explanation when `result` is false.
struct Action {
  std::string Name;  // JSON key "action"; the plugin only sends "file_move".
  bool Result = false;
  std::string Data;

  friend bool operator==(const Action&, const Action&) = default;
};

// An action together with the host, in the host application's numbering, that carries it out.
struct HostAction {
  uint64_t HostID = 0;
  ::kyr::Action Action;

  friend bool operator==(const HostAction&, const HostAction&) = default;
};

struct ActionResponse {
  int64_t Code = 0;     // Decoded, never interpreted.
  std::string Message;  // Decoded, never interpreted.
  HostAction Data;

  friend bool operator==(const ActionResponse&, const ActionResponse&) = default;
};

// A shell command line to run on a host.
struct Command {
  uint64_t HostID = 0;
  std::string Line;  // JSON key "command".

  friend bool operator==(const Command&, const Command&) = default;
};

struct CommandResult {
  uint64_t HostID = 0;
  std::string Result;  // The command's output as the host reports it.

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

struct CommandResponse {
  int64_t Code = 0;
  std::string Message;
  CommandResult Data;

  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// The argument of the "file_move" action.
struct FileMove {
  std::string Type;                  // "cut" or "copy".
  std::vector<std::string> Sources;  // Paths on the host of the action.
  std::string Dest;                  // Destination directory.
  std::string Name;                  // The name the item receives in Dest.
  bool Cover = false;                // Whether an existing item of that name is overwritten.

  friend bool operator==(const FileMove&, const FileMove&) = default;
};

void WriteJson(JsonWriter& w, const Action& a);
void WriteJson(JsonWriter& w, const HostAction& a);
void WriteJson(JsonWriter& w, const ActionResponse& r);
void WriteJson(JsonWriter& w, const Command& c);
void WriteJson(JsonWriter& w, const CommandResult& r);
void WriteJson(JsonWriter& w, const CommandResponse& r);
void WriteJson(JsonWriter& w, const FileMove& m);

// Typed decoding of one JSON value into a zeroed record (rules in the header comment).
Status DecodeJson(const Json& j, Action* out);
Status DecodeJson(const Json& j, HostAction* out);
Status DecodeJson(const Json& j, ActionResponse* out);
Status DecodeJson(const Json& j, Command* out);
Status DecodeJson(const Json& j, CommandResult* out);
Status DecodeJson(const Json& j, CommandResponse* out);
Status DecodeJson(const Json& j, FileMove* out);

// Parses JSON text and decodes it into a fresh record of type T.
template <typename T>
Result<T> DecodeJsonText(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  T out;
  if (Status s = DecodeJson(*parsed, &out); !s.ok()) return s.error();
  return out;
}

// The records' default text forms: field values in order, separated by single blanks, in
// braces; nested records in braces of their own, texts unchanged, lists as "[a b]".
std::string DefaultText(const Action& a);
std::string DefaultText(const HostAction& a);
std::string DefaultText(const ActionResponse& r);
std::string DefaultText(const Command& c);
std::string DefaultText(const CommandResult& r);
std::string DefaultText(const CommandResponse& r);
std::string DefaultText(const FileMove& m);

}  // namespace kyr

// A small command-line option parser with the conventions of the plugin's command line.
//
// Options take one or two leading dashes. A text option takes its value from "=value" or from
// the next argument; a switch is set by its name alone or takes "=true" / "=false" (also 1, 0,
// t, f, T, F, TRUE, FALSE, True, False). Parsing stops at the first argument that is not an
// option, or after "--". "-h", "-help" and "--help" ask for the usage text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kyr {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option; the pointer must outlive Parse.
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);

  // Parses args (without the program name). On kError, error() holds the message.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:\n" and one entry per option in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    bool* bool_target = nullptr;
    std::string* string_target = nullptr;
    std::string help;
  };
  // Parses the option at args[*i]; advances *i past what it consumed.
  Outcome ParseOne(const std::vector<std::string>& args, size_t* i, bool* done);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Parses a switch value the way the command line does; returns false for anything else.
bool ParseBoolText(std::string_view text, bool* value);

}  // namespace kyr

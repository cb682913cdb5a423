/*
 * Parses command-line options into variables owned by the caller. Definitions are stored by name
 * in a sorted map. Parse calls ParseOne for each argument until one ends the options, and whatever
 * remains goes to rest(). ParseOne writes through the stored pointers as it goes, so targets set
 * before a failure keep their new values. error_ holds the message of the most recent failure, and
 * Usage walks the same map, so options print in name order.
 */
#include "utils/flags.h"

#include <fmt/format.h>

#include "utils/strings.h"

namespace kyr {

bool ParseBoolText(std::string_view text, bool* value) {
  // Only these exact spellings are accepted; "yes" or "on" return false, which ParseOne reports as
  // a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      *value = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      *value = false;
      return true;
    }
  }
  return false;
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  // Defining the same name again replaces the earlier definition.
  flags_[std::move(name)] = Flag{true, target, nullptr, std::move(help)};
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_[std::move(name)] = Flag{false, nullptr, target, std::move(help)};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    Outcome o = ParseOne(args, &i, &done);
    if (o != Outcome::kOk) return o;
  }
  // i is the index of the first argument not consumed: the first non-option, the one after "--",
  // or args.size().
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

FlagSet::Outcome FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, bool* done) {
  const std::string& s = args[*i];
  // A lone "-" or any argument without a leading dash ends the options without being consumed, so
  // it becomes the first entry of rest().
  if (s.size() < 2 || s[0] != '-') {
    *done = true;
    return Outcome::kOk;
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options.
      ++*i;
      *done = true;
      return Outcome::kOk;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---x", whose name starts with a dash, and "-=v", whose name is empty before the '='.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error_ = "bad flag syntax: " + s;
    return Outcome::kError;
  }
  ++*i;
  bool has_value = false;
  std::string value;
  // Only the first '=' splits the argument, so "-config=/x=y" gives the value "/x=y".
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only when no option of that name is defined, so a defined "h" or "help"
    // takes precedence.
    if (name == "help" || name == "h") return Outcome::kHelp;
    error_ = "flag provided but not defined: -" + name;
    return Outcome::kError;
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    // A switch never consumes the next argument: "--version true" sets it and leaves "true" as the
    // first remaining argument.
    bool v = true;
    if (has_value && !ParseBoolText(value, &v)) {
      error_ = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
      return Outcome::kError;
    }
    *flag.bool_target = v;
    return Outcome::kOk;
  }
  if (!has_value) {
    // A text option at the end of args fails; otherwise the next argument is taken as the value
    // even if it starts with a dash.
    if (*i >= args.size()) {
      error_ = "flag needs an argument: -" + name;
      return Outcome::kError;
    }
    value = args[(*i)++];
  }
  *flag.string_target = value;
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_bool) out += " string";
    out += "\n    \t";
    out += flag.help;
    out += '\n';
  }
  return out;
}

}  // namespace kyr

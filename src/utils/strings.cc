/*
 * Text and path helpers. UTF-8 sequence checking drives both sanitizing and quoting. Trimming and
 * field splitting share one definition of white space. `JoinPath` and `DirName` build on the
 * lexical `CleanPath`, and `ParseInt64` reads signed decimals with range checks.
 */
#include "utils/strings.h"

#include <fmt/format.h>

namespace kyr {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns the byte count of the valid sequence at the front, or 0. A lead of E0 requires a second
// byte of at least A0, F0 at least 90, and F4 at most 8F, which rejects overlong forms and values
// above U+10FFFF. Leads 80–C1 and F5–FF are rejected outright.
size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // No UTF-16 surrogates.
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A truncated sequence counts as invalid, so a lone `\xc3` becomes one replacement.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    // Only one byte is skipped on failure, so each bad byte gets its own U+FFFD; `\xed\xa0\x80`
    // yields three.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      // Invalid bytes print as lowercase `\xNN`, while valid multi-byte sequences below are copied
      // raw.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    if (n > 1) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    char c = s[0];
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        // The remaining control bytes and DEL get hex escapes, for example 0x01 becomes `\x01`.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Each pass skips a run of white space, then takes a run of other bytes. Trailing white space
  // gives an empty run, which is not stored.
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // `..` removes the previous element unless there is none or that element is itself `..`.
    // Rooted paths drop `..` above the root, while relative ones keep it: `/a/../../b` gives `/b`
    // and `a/../..` gives `..`.
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out completely, such as `a/..`, becomes `.`.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Empty elements are skipped before joining, so {"", "data"} does not turn into the rooted
  // `/data`.
  return any ? CleanPath(joined) : std::string();
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // Keeping the slash means `/x` yields `/` rather than an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The syntax error quotes the full input, sign included.
  const Error syntax(fmt::format("parsing {}: invalid syntax", Quote(text)));
  if (digits.empty()) return syntax;
  // The magnitude is built as unsigned. The negative limit of 2^63 admits `INT64_MIN`, while the
  // positive limit is 2^63-1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // This is an exact overflow test made before multiplying: value*10+digit ≤ limit holds exactly
    // when value ≤ (limit-digit)/10 in integer division.
    if (value > (limit - digit) / 10) {
      return Error(fmt::format("parsing {}: value out of range", Quote(text)));
    }
    value = value * 10 + digit;
  }
  // `0 - value` wraps in unsigned arithmetic, so a magnitude of 2^63 converts to `INT64_MIN`.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace kyr

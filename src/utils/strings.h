// Text and path helpers shared by every component.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kyr {

// A text in double quotes with escapes for quotes, backslashes, control characters and bytes
// that are not valid UTF-8 ("%q").
std::string Quote(std::string_view s);

// Leading and trailing white space removed (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// The text split at runs of white space, empty fields dropped.
std::vector<std::string_view> Fields(std::string_view s);
bool IsSpace(char c);

// A signed 64-bit decimal: an optional "+" or "-", then digits only, within range. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD, one per invalid byte.
std::string SanitizeUtf8(std::string_view s);
// Length of the valid UTF-8 sequence at s[0], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s);

// Lexical path operations: repeated slashes collapsed, "." and ".." resolved, no trailing
// slash; "" cleans to ".".
std::string CleanPath(std::string_view path);
// Non-empty elements joined with "/" and cleaned; "" when all elements are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
// Everything before the last slash, cleaned ("." when there is no slash).
std::string DirName(std::string_view path);
// The last element after trailing slashes are removed ("/" for the root, "." for "").
std::string BaseName(std::string_view path);

}  // namespace kyr

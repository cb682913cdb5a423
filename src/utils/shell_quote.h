// Quoting of one word for a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace kyr {

// The text as one single-quoted shell word: wrapped in single quotes, each single quote inside
// replaced by the four characters '\''. The empty text becomes ''. Every word from outside
// that enters a shell command line goes through this; the shell then sees it unchanged, with
// no expansion of any kind.
std::string shellQuote(std::string_view text);

}  // namespace kyr

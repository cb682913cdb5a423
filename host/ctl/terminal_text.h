// Text for a terminal: how many columns it takes and how to cut it to fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::ctl {

// The columns a UTF-8 text takes on a terminal: two for East Asian wide characters, none for
// combining marks and control characters, one for everything else (an invalid byte counts as
// one column).
size_t DisplayWidth(std::string_view text);

// The longest prefix of text that fits into width columns, never cutting a character.
std::string FitToWidth(std::string_view text, size_t width);

// Control characters (escape sequences included) replaced by one blank each, and invalid UTF-8
// replaced by U+FFFD, so that text from elsewhere cannot move the cursor or change colours.
std::string PrintableText(std::string_view text);

// The lines of text (split at line feeds) with white space trimmed at both ends; blank lines are
// left out.
std::vector<std::string_view> NonBlankLines(std::string_view text);

}  // namespace kyr::ctl

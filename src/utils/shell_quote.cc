/*
 * Wraps the text in single quotes. Each embedded single quote closes the quote, adds an escaped
 * quote and reopens it.
 */
#include "utils/shell_quote.h"

namespace kyr {

std::string shellQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kyr

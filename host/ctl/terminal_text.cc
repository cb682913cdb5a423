/*
 * Measures, cuts and cleans UTF-8 text for terminal output. ForEachCharacter decodes the text one
 * character at a time with mbrtowc under a C.UTF-8 locale that it switches in for the calling
 * thread and then restores, and it reports each character's bytes and columns. DisplayWidth,
 * FitToWidth and PrintableText are each one pass of that walk. A byte that does not decode moves
 * the walk on by Utf8SequenceLength bytes, or at least one, and counts as one column.
 */
#include "host/ctl/terminal_text.h"

#include <locale.h>
#include <wchar.h>

#include "utils/strings.h"

namespace kyr::ctl {
namespace {

// The C library's UTF-8 character tables, whatever locale the program runs in.
locale_t Utf8Locale() {
  // Created once and then reused. When newlocale fails it returns a zero locale, and every byte
  // then takes the invalid path below, one column each.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Calls visit(bytes, columns) for each character of text, in order.
template <typename Visit>
void ForEachCharacter(std::string_view text, Visit visit) {
  const locale_t utf8 = Utf8Locale();
  // uselocale changes only the calling thread's locale, so other threads keep theirs while the
  // text is decoded.
  const locale_t previous = utf8 != locale_t{} ? ::uselocale(utf8) : locale_t{};
  mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    size_t n = utf8 != locale_t{} ? ::mbrtowc(&wc, text.data() + i, text.size() - i, &state)
                                  : static_cast<size_t>(-1);
    int columns = 1;
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // After an invalid or cut-off sequence the conversion state is reset, so the next character
      // decodes from a clean state.
      state = mbstate_t{};
      n = std::max<size_t>(1, Utf8SequenceLength(text.substr(i)));
    } else {
      n = std::max<size_t>(1, n);
      // wcwidth is negative for characters that cannot be printed, so these count zero columns.
      // Combining marks count zero as well.
      columns = std::max(0, ::wcwidth(wc));
    }
    visit(text.substr(i, n), static_cast<size_t>(columns));
    i += n;
  }
  if (previous != locale_t{}) ::uselocale(previous);
}

bool IsControl(std::string_view character) {
  const auto first = static_cast<unsigned char>(character[0]);
  // Covers the C0 controls (tab, line feed and carriage return among them) and DEL.
  if (first < 0x20 || first == 0x7f) return true;
  // U+0080..U+009F, the C1 controls (CSI among them).
  return first == 0xc2 && character.size() == 2 && static_cast<unsigned char>(character[1]) < 0xa0;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  ForEachCharacter(text, [&](std::string_view, size_t columns) { width += columns; });
  return width;
}

std::string FitToWidth(std::string_view text, size_t width) {
  std::string out;
  size_t used = 0;
  bool full = false;
  ForEachCharacter(text, [&](std::string_view character, size_t columns) {
    // Once one character does not fit, full drops every later character, even one that would fit.
    // For example, "进度abc" with a width of 3 keeps 进 (2 columns); 度 would make 4, so nothing after
    // it is kept, not even "a".
    if (full || used + columns > width) {
      full = true;
      return;
    }
    used += columns;
    out += character;
  });
  return out;
}

std::string PrintableText(std::string_view text) {
  // Invalid UTF-8 is replaced first, so the walk below sees only whole characters, and each
  // control character becomes exactly one blank.
  const std::string valid = SanitizeUtf8(text);
  std::string out;
  out.reserve(valid.size());
  ForEachCharacter(valid, [&](std::string_view character, size_t) {
    if (IsControl(character)) {
      out += ' ';
    } else {
      out += character;
    }
  });
  return out;
}

std::vector<std::string_view> NonBlankLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t begin = 0; begin < text.size();) {
    size_t eol = text.find('\n', begin);
    if (eol == std::string_view::npos) eol = text.size();
    // Trimming also removes the carriage return of a CRLF line, so "one\r\n" yields "one".
    std::string_view line = TrimSpace(text.substr(begin, eol - begin));
    if (!line.empty()) lines.push_back(line);
    begin = eol + 1;
  }
  return lines;
}

}  // namespace kyr::ctl

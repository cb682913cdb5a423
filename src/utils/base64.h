// Strict standard base64 (A-Z a-z 0-9 + /, "=" padding required). Line feeds and carriage
// returns anywhere in the input are ignored; any other character outside the alphabet, a
// missing or misplaced padding character, or a truncated final group is an error.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr {

Result<std::string> Base64Decode(std::string_view text);
// Standard alphabet; with pad=false the trailing "=" characters are left out.
std::string Base64Encode(std::string_view data, bool pad = true);

}  // namespace kyr

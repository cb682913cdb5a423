// Random task ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kyr {

// The canonical text of a version 4 UUID (RFC 4122 variant) built from 16 random bytes:
// 36 characters, lowercase hex in groups of 8-4-4-4-12.
std::string FormatUuidV4(std::array<uint8_t, 16> bytes);
// A new version 4 UUID from the operating system's cryptographic random source. A failing
// random source ends the process: a predictable id is never handed out.
std::string NewUuidV4();

}  // namespace kyr

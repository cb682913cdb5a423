/*
 * Decodes and encodes standard base64. A 256-entry table built at compile time maps each byte to
 * its 6-bit value, or to -1 for anything else. Decoding collects four values per group and emits
 * three bytes, and "=" padding may only close the final group. Encoding packs three bytes into 24
 * bits and writes four alphabet characters, with a shorter last group and optional padding.
 */
#include "utils/base64.h"

#include <fmt/format.h>

#include <array>

namespace kyr {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> t{};
  // Every byte starts as -1, so any character outside the alphabet is refused by the decode loop,
  // including '='; each alphabet character then maps to its index, 'A' to 0 and '/' to 63.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return t;
}
constexpr std::array<int, 256> kDecode = MakeDecodeTable();

Error IllegalAt(size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Four characters yield at most three bytes, so this is an upper bound before line breaks and
  // padding are taken off.
  out.reserve(text.size() / 4 * 3);
  int group[4];
  size_t filled = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    // Once padding has started, filled stays fixed and pad counts the '=' seen; for "YQ===" filled
    // is 2, so the third '=' finds filled + pad == 4 and fails.
    if (pad > 0) {
      // After padding only more padding that completes the group may follow.
      if (c != '=' || filled + pad >= 4) return IllegalAt(i);
      ++pad;
      continue;
    }
    if (c == '=') {
      // One data character cannot carry a whole byte, so '=' after fewer than two of them fails
      // here, as in "=YWI".
      if (filled < 2) return IllegalAt(i);
      pad = 1;
      continue;
    }
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return IllegalAt(i);
    group[filled++] = v;
    if (filled == 4) {
      out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
      out += static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
      out += static_cast<char>(((group[2] & 0x3) << 6) | group[3]);
      filled = 0;
    }
  }
  if (pad > 0) {
    // Two data characters with two '=' give one byte, and three with one '=' give two bytes; "YQ="
    // ends with filled 2 and pad 1 and fails at the end offset.
    if (filled + pad != 4) return IllegalAt(text.size());
    out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (filled == 3) out += static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2));
  } else if (filled != 0) {
    return IllegalAt(text.size());
  }
  return out;
}

std::string Base64Encode(std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two leftover bytes give three, followed by "=="
    // or "=" when padding.
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace kyr

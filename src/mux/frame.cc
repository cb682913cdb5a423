/*
 * Converts frame headers between FrameHeader and their 12-byte big-endian wire form. EncodeHeader
 * writes the fields without any checks. DecodeHeader parses all fields first and then rejects, in
 * order, a bad version, an unknown type, unknown flag bits, and a mismatch between the frame's
 * kind and stream 0.
 */
#include "mux/frame.h"

#include <fmt/format.h>

namespace kyr::mux {
namespace {

// Any flag bit outside these four makes DecodeHeader fail.
constexpr uint16_t kKnownFlags = kFlagSyn | kFlagAck | kFlagFin | kFlagRst;

// Most significant byte first; for example, 0x0103 becomes {0x01, 0x03}.
void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t GetUint16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened to uint32_t before shifting, so p[0] << 24 never lands in an int's sign
// bit.
uint32_t GetUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsSessionFrame(FrameType type) {
  return type == FrameType::kPing || type == FrameType::kGoAway;
}

}  // namespace

HeaderBytes EncodeHeader(const FrameHeader& h) {
  HeaderBytes out;
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  PutUint16(&out[2], h.flags);
  PutUint32(&out[4], h.stream_id);
  PutUint32(&out[8], h.length);
  return out;
}

Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  FrameHeader h;
  h.version = bytes[0];
  // The cast happens before validation, so the range check below tests the raw byte rather than
  // h.type.
  h.type = static_cast<FrameType>(bytes[1]);
  h.flags = GetUint16(&bytes[2]);
  h.stream_id = GetUint32(&bytes[4]);
  h.length = GetUint32(&bytes[8]);
  if (h.version != kProtocolVersion) {
    return Error(fmt::format("protocol error: unsupported version {}", h.version));
  }
  // The check relies on kGoAway (3) being the highest type value. Bytes 0 to 3 pass, and 4 and
  // above fail.
  if (bytes[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return Error(fmt::format("protocol error: unknown frame type {}", bytes[1]));
  }
  if ((h.flags & ~kKnownFlags) != 0) {
    return Error(fmt::format("protocol error: unknown flags {:#x}", h.flags));
  }
  // Ping and Go Away belong to the whole session and must use stream 0. Data and window updates
  // must name a real stream.
  if (IsSessionFrame(h.type) && h.stream_id != 0) {
    return Error(fmt::format("protocol error: frame type {} on stream {}", bytes[1], h.stream_id));
  }
  if (!IsSessionFrame(h.type) && h.stream_id == 0) {
    return Error(fmt::format("protocol error: frame type {} on stream 0", bytes[1]));
  }
  return h;
}

}  // namespace kyr::mux

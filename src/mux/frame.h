// Frame headers of the stream-multiplexing session protocol.
//
// Every frame starts with a 12-byte big-endian header: version (1 byte, always 0), type
// (1 byte), flags (2 bytes), stream id (4 bytes) and length (4 bytes). Only Data frames carry
// a payload (length bytes follow the header); for the other types the length field is a value:
// a window increment, a ping's opaque value or a go-away code.
//
// Thread-safety: plain functions and values, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "utils/error.h"

namespace kyr::mux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// The window every stream starts with, in each direction. Only Data payload counts against it.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flag bits. On a stream frame SYN opens the stream, ACK accepts it, FIN half-closes the
// sender's direction and RST ends the stream at once; on a ping SYN asks and ACK answers.
inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

// The value a Go Away frame carries in its length field.
enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// The wire form of h, written as given (no checks, so tests can build malformed frames).
HeaderBytes EncodeHeader(const FrameHeader& h);

// Decodes a header received from the peer and checks what a header alone can show: the
// version is 0, the type is known, no unknown flag bits are set, pings and go-aways are on
// stream 0 and data and window updates are not. A failure is a protocol error whose message
// names the fault.
Result<FrameHeader> DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

}  // namespace kyr::mux

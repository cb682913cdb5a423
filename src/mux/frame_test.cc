/*
 * Checks that EncodeHeader lays fields out big-endian and that DecodeHeader accepts one valid
 * header of each frame type. Both tests build the bytes with EncodeHeader, so they check agreement
 * between the two functions.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

namespace kyr::mux {
namespace {

TEST(FrameTest, HeaderIsBigEndianAndDecodesBack) {
  FrameHeader h{.type = FrameType::kWindowUpdate,
                .flags = kFlagSyn | kFlagAck,
                .stream_id = 0x01020304,
                .length = 0x0A0B0C0D};
  HeaderBytes bytes = EncodeHeader(h);
  // Traces the bytes: version 0, type 1, then flags 0x0003 as {0, 3}, then the stream id and the
  // length, each most significant byte first.
  EXPECT_EQ(bytes, (HeaderBytes{0, 1, 0, 3, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}));
  Result<FrameHeader> back = DecodeHeader(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, h.type);
  EXPECT_EQ(back->flags, h.flags);
  EXPECT_EQ(back->stream_id, h.stream_id);
  EXPECT_EQ(back->length, h.length);
}

TEST(FrameTest, DecodeAcceptsEveryWellFormedKind) {
  // Data sets FIN and RST with all-ones id and length; ping and go-away use stream 0, the others a
  // nonzero id.
  const FrameHeader good[] = {
      {.type = FrameType::kData, .flags = kFlagFin | kFlagRst, .stream_id = ~0u, .length = ~0u},
      {.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = 1},
      {.type = FrameType::kPing, .flags = kFlagAck, .length = 7},
      {.type = FrameType::kGoAway, .length = 2},
  };
  for (const FrameHeader& h : good) {
    // Labels any failure with the frame type's number, from 0 to 3.
    SCOPED_TRACE(static_cast<int>(h.type));
    EXPECT_TRUE(DecodeHeader(EncodeHeader(h)).ok());
  }
}

}  // namespace
}  // namespace kyr::mux

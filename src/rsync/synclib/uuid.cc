/*
 * Builds random version 4 UUID strings. NewUuidV4 fills 16 bytes from getrandom and passes them to
 * FormatUuidV4, which sets the version and variant bits and prints the bytes as dashed lowercase
 * hex.
 */
#include "rsync/synclib/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/error.h"
#include "utils/fs.h"

namespace kyr {

std::string FormatUuidV4(std::array<uint8_t, 16> bytes) {
  // Only the fixed bits are overwritten and the other bits stay random: byte 6 of 0xff becomes
  // 0x4f, and byte 8 of 0xff becomes (0x3f | 0x80) = 0xbf.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // Version 4.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 4, 2, 2, 2 and 6 bytes, which is
    // 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string NewUuidV4() {
  std::array<uint8_t, 16> bytes;
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop keeps filling from the current offset
    // until all 16 bytes are set.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      // A call interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      const std::string text = "fatal: " + Error::FromErrno("getrandom", errno).message() + "\n";
      (void)WriteAll(STDERR_FILENO, text);
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  return FormatUuidV4(bytes);
}

}  // namespace kyr

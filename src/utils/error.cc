/*
 * Turns an errno value into an Error ending with the system's description.
 */
#include "utils/error.h"

#include <cstring>

namespace kyr {

Error Error::FromErrno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace kyr

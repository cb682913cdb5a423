// A process logger whose lines are kept in memory, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logger.h"

namespace kyr::testing {

// Thread-safe: the logger may be used from any thread while lines are read.
class LogCapture {
 public:
  LogCapture()
      : logger_("rsync", [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  Logger& logger() { return logger_; }

  // Every line so far, line feeds included.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether some line starts with prefix.
  bool Has(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  Logger logger_;
};

}  // namespace kyr::testing

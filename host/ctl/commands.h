// The commands of kyr-rsyncctl. Each takes the arguments after its name and returns the
// program's exit status (see ExitCode).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/ctl/console.h"

namespace kyr::ctl {

// Passwords given in the environment (KYR_SRC_PASSWORD, KYR_DST_PASSWORD). They are taken out
// of the environment when the program starts, so that no program started later inherits them.
struct EnvPasswords {
  std::optional<std::string> src;
  std::optional<std::string> dst;
};
EnvPasswords TakeEnvPasswords();

int RunCopy(const std::vector<std::string>& args, const EnvPasswords& passwords, Console& console);
int RunRetry(const std::vector<std::string>& args, Console& console);
int RunList(const std::vector<std::string>& args, Console& console);
int RunShow(const std::vector<std::string>& args, Console& console);
int RunDelete(const std::vector<std::string>& args, Console& console);
int RunLogs(const std::vector<std::string>& args, Console& console);

}  // namespace kyr::ctl

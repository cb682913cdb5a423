// Runs one command line built by the command construction through bash and turns rsync's
// output into progress reports.
//
// Thread-safety: runs are independent; any number may go on at once. The callback of a run is
// called from the calling thread and from the run's two reader threads (standard output and
// standard error) at the same time, so it must tolerate concurrent calls.
#pragma once

#include <stop_token>
#include <string>

#include "rsync/transport/transport.h"
#include "utils/error.h"

namespace kyr {

// Runs `bash -c command` with this process's environment plus SHELL=/bin/bash and, when the
// password is not empty, SSHPASS=password. The child runs in a process group of its own;
// cancelling `cancel` kills that whole group. Returns once the shell has exited and both
// readers have ended; whatever the shell left running is killed then.
//
// Reports (percent -1 for message lines): "正在执行命令: <command>" first; then, as lines
// arrive, "传输文件: <line>" per transferred file, "已传输 N 个文件" per ten files, the line
// itself with its percentage when the percentage changes, statistics lines, and
// "[错误输出] <line>" per line of standard error; finally (100, "rsync completed") on success or
// (-1, "[错误] <message>") on failure.
//
// Errors: "failed to get stdout pipe: ...", "failed to get stderr pipe: ...",
// "failed to start rsync: ..." ("context canceled" when cancel was requested before the
// start), and "rsync exited with error: <exit description>, stderr: <standard error, trimmed>".
Status runRsync(std::stop_token cancel, const std::string& command, const std::string& password,
                const ProgressCallback& progress);

// Runs `bash -c command` exactly like runRsync but reports nothing: standard output and error
// are collected together into *output. Success on exit status 0; otherwise an error whose
// message is the exit description ("exit status 255", "signal: killed") or the start error
// ("context canceled" when cancel was requested before the start).
Status runShellCollectingOutput(std::stop_token cancel, const std::string& command,
                                const std::string& password, std::string* output);

}  // namespace kyr

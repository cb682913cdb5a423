#include "rsync/transport/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/testutil.h"
#include "utils/shell_quote.h"

namespace kyr {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Eventually;
using ::testing::Pair;
using testing::ProcessAlive;
using testing::ProcessesInGroup;
using Report = std::pair<int64_t, std::string>;

constexpr std::string_view kFilePrefix = "传输文件: ";
constexpr std::string_view kErrorPrefix = "[错误输出] ";

// The number before "/<suffix>" in a file line "传输文件: <number>/<suffix>", or -1.
int NumberOfFileLine(const std::vector<Report>& reports, std::string_view suffix) {
  for (const auto& r : reports) {
    if (r.second.starts_with(kFilePrefix) && r.second.ends_with("/" + std::string(suffix))) {
      return std::stoi(r.second.substr(kFilePrefix.size()));
    }
  }
  return -1;
}

// Collects the reports of a run; safe for the concurrent calls of the readers.
class Recorder {
 public:
  ProgressCallback Callback() {
    return [this](int64_t percent, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.emplace_back(percent, std::string(line));
      if (on_report_) on_report_(line);
    };
  }
  // Called (under the recorder's lock) for every report.
  void OnReport(std::function<void(std::string_view)> f) { on_report_ = std::move(f); }
  std::vector<Report> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // The reports whose text begins (or does not begin) with prefix, in order.
  std::vector<Report> Filter(std::string_view prefix, bool with_prefix = true) {
    std::vector<Report> out;
    for (auto& r : All()) {
      if (r.second.starts_with(prefix) == with_prefix) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;  // Guarded by mu_.
  std::function<void(std::string_view)> on_report_;
};

// A fixture that runs commands that print prepared files, so any bytes can be "rsync output".
class RunnerTest : public ::testing::Test {
 protected:
  // A command that writes `out` to standard output, `err` to standard error, and exits.
  std::string Printing(const std::string& out, const std::string& err = "", int code = 0) {
    std::string out_file = dir_.Join("out" + std::to_string(files_));
    std::string err_file = dir_.Join("err" + std::to_string(files_++));
    testing::WriteTextFile(out_file, out);
    testing::WriteTextFile(err_file, err);
    return "cat " + shellQuote(out_file) + "; cat " + shellQuote(err_file) + " >&2; exit " +
           std::to_string(code);
  }
  // The reports of a successful run of `command` between the command line and the closing
  // "rsync completed", which are checked here.
  std::vector<Report> MiddleReports(const std::string& command) {
    Recorder rec;
    Status s = runRsync({}, command, "", rec.Callback());
    EXPECT_TRUE(s.ok()) << s.text();
    std::vector<Report> all = rec.All();
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2) return {};
    EXPECT_EQ(all.front(), Report(-1, "正在执行命令: " + command));
    EXPECT_EQ(all.back(), Report(100, "rsync completed"));
    return std::vector<Report>(all.begin() + 1, all.end() - 1);
  }

  testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(RunnerTest, OutputLinesBecomeReports) {
  const std::string p45 = "     1,048,576  45%   10.00MB/s    0:00:05";
  const std::string p46 = "     1,148,576  46%   10.00MB/s    0:00:05";
  const std::string updates = "  1,000  10%  1.00MB/s  0:00:01\r  2,000  20%  2.00MB/s  0:00:01";
  const std::string sent = "sent 1,234 bytes  received 56 bytes  2,580.00 bytes/sec";
  struct Case {
    std::string name, out;
    std::vector<Report> reports;
  } cases[] = {
      {"progress changes only", p45 + "\n" + p45 + "\n" + p46 + "\n", {{45, p45}, {46, p46}}},
      {"digits at the line start", "100%\n", {{100, "100%"}}},
      {"percent inside a name", "dir/50% off.txt\n", {{50, "dir/50% off.txt"}}},
      {"carriage-return updates", updates + "\n", {{10, updates}}},
      {"crlf and a last line without feed",
       "a/b.txt\r\nc/d.txt\r",
       {{-1, "传输文件: a/b.txt"}, {-1, "传输文件: c/d.txt"}}},
      {"no file lines", "top.txt\n dir/blank-first\n\n", {}},
      {"file line with a statistics word",
       "dir/files/a.txt\n",
       {{-1, "传输文件: dir/files/a.txt"}, {-1, "dir/files/a.txt"}}},
      {"closing summary", sent + "\n", {{-1, "传输文件: " + sent}, {-1, sent}}},
      {"statistics",
       "Number of files: 3\ntotal size is 1,234  speedup is 1.00\n   \nTotal bytes sent: 9\n",
       {{-1, "Number of files: 3"},
        {-1, "total size is 1,234  speedup is 1.00"},
        {-1, "Total bytes sent: 9"}}},
      {"same percent with statistics words",
       "  5%  files\n  5%  files\n",
       {{5, "  5%  files"}, {-1, "  5%  files"}}},
      {"percent too large", " 99999999999999999999% \n", {}},
      {"percent dropping while scanning", " 40% \n 3% \n", {{40, " 40% "}, {3, " 3% "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(MiddleReports(Printing(c.out)), ElementsAreArray(c.reports));
  }
}

TEST_F(RunnerTest, FilesAreCountedInTens) {
  std::string out;
  for (int i = 1; i <= 25; ++i) out += "dir/f" + std::to_string(i) + "\n";
  std::vector<Report> expected;
  for (int i = 1; i <= 25; ++i) {
    expected.emplace_back(-1, "传输文件: dir/f" + std::to_string(i));
    if (i % 10 == 0) expected.emplace_back(-1, "已传输 " + std::to_string(i) + " 个文件");
  }
  EXPECT_THAT(MiddleReports(Printing(out)), ElementsAreArray(expected));
}

TEST_F(RunnerTest, LongLinesNeverStallTheWriter) {
  const std::string longest(65535, 'x');
  const std::string file_line = "d/" + std::string(65530, 'y') + ".t";
  ASSERT_EQ(file_line.size() + 2, 65536u);       // With its "\r\n": exactly 64 KiB.
  const std::string huge(3 * 1024 * 1024, 'z');  // Far beyond any pipe buffer, no line feed.
  std::vector<Report> reports =
      MiddleReports(Printing(longest + "\n" + file_line + "\r\n" + huge + "\ndir/after\n",
                             std::string(200000, 'e') + "\n"));
  // The 64 KiB lines arrive whole; what follows the oversized one is still handled.
  EXPECT_THAT(reports, ::testing::Contains(Pair(-1, "传输文件: " + file_line)));
  EXPECT_THAT(reports, ::testing::Contains(Pair(-1, "传输文件: dir/after")));
  size_t error_bytes = 0;
  for (const auto& r : reports) {
    if (r.second.starts_with(kErrorPrefix)) error_bytes += r.second.size() - kErrorPrefix.size();
  }
  EXPECT_EQ(error_bytes, 200000u);  // Split into pieces, none lost.
}

TEST_F(RunnerTest, FailuresCarryTheErrorStreamVerbatim) {
  struct Case {
    std::string name, command, message;
    std::vector<std::string> error_lines;
  } cases[] = {
      {"partial transfer",
       Printing("",
                "rsync: link_stat \"/x\" failed: No such file or directory (2)\n"
                "rsync error: some files/attrs were not transferred (code 23) %s %d\n",
                23),
       "rsync exited with error: exit status 23, stderr: rsync: link_stat \"/x\" failed: No "
       "such file or directory (2)\nrsync error: some files/attrs were not transferred (code "
       "23) %s %d",
       {"rsync: link_stat \"/x\" failed: No such file or directory (2)",
        "rsync error: some files/attrs were not transferred (code 23) %s %d"}},
      {"no error output", "exit 255", "rsync exited with error: exit status 255, stderr: ", {}},
      {"signal",
       "echo '  gone  ' >&2; kill -TERM $$",
       "rsync exited with error: signal: terminated, stderr: gone",
       {"  gone  "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Status s = runRsync({}, c.command, "", rec.Callback());
    EXPECT_EQ(s.text(), c.message);
    std::vector<Report> errors;
    for (const auto& line : c.error_lines) errors.emplace_back(-1, "[错误输出] " + line);
    EXPECT_THAT(rec.Filter("[错误输出] "), ElementsAreArray(errors));
    EXPECT_EQ(rec.All().back(), Report(-1, "[错误] " + c.message));
  }
}

TEST_F(RunnerTest, SuccessWithErrorOutputAndWithoutCallback) {
  Recorder rec;
  EXPECT_TRUE(runRsync({}, Printing("", "warning: x\n"), "", rec.Callback()).ok());
  EXPECT_THAT(rec.Filter("[错误输出] "), ElementsAre(Pair(-1, "[错误输出] warning: x")));
  EXPECT_EQ(rec.All().back(), Report(100, "rsync completed"));

  EXPECT_TRUE(runRsync({}, Printing("dir/a\n 50% \n"), "", nullptr).ok());
  EXPECT_EQ(runRsync({}, "echo bad >&2; exit 2", "", nullptr).text(),
            "rsync exited with error: exit status 2, stderr: bad");
}

TEST_F(RunnerTest, OutputWrittenBeforeTheShellExitsIsNeverLost) {
  const std::string command =
      "for i in $(seq 1 20000); do echo dir/f$i; done; "
      "for i in $(seq 1 2000); do echo err$i >&2; done; exit 23";
  for (int attempt = 0; attempt < 3; ++attempt) {
    Recorder rec;
    Status s = runRsync({}, command, "", rec.Callback());
    EXPECT_THAT(s.text(), ::testing::EndsWith("err1999\nerr2000"));
    EXPECT_EQ(rec.Filter("传输文件: ").size(), 20000u);
    EXPECT_EQ(rec.Filter("[错误输出] ").size(), 2000u);
    EXPECT_THAT(rec.Filter("已传输 ").back(), Pair(-1, "已传输 20000 个文件"));
  }
}

TEST_F(RunnerTest, ChildEnvironment) {
  ::setenv("SHELL", "/bin/zsh", 1);
  ::unsetenv("SSHPASS");
  Recorder with, without;
  const std::string command = "echo \"env/$SHELL/${SSHPASS-unset}\"";
  ASSERT_TRUE(runRsync({}, command, "pa ss'word", with.Callback()).ok());
  ASSERT_TRUE(runRsync({}, command, "", without.Callback()).ok());
  EXPECT_THAT(with.Filter("传输文件: "),
              ElementsAre(Pair(-1, "传输文件: env//bin/bash/pa ss'word")));
  EXPECT_THAT(without.Filter("传输文件: "), ElementsAre(Pair(-1, "传输文件: env//bin/bash/unset")));
  EXPECT_EQ(with.All().front(), Report(-1, "正在执行命令: " + command));
}

TEST_F(RunnerTest, StartFailures) {
  std::stop_source cancelled;
  cancelled.request_stop();
  Recorder rec;
  EXPECT_EQ(runRsync(cancelled.get_token(), "touch " + dir_.Join("ran"), "", rec.Callback()).text(),
            "failed to start rsync: context canceled");
  EXPECT_THAT(rec.All(), ElementsAre(Pair(-1, "正在执行命令: touch " + dir_.Join("ran"))));
  EXPECT_FALSE(std::ifstream(dir_.Join("ran")));

  std::string path = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  Status s = runRsync({}, "true", "", nullptr);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(s.text(), "failed to start rsync: exec: \"bash\": executable file not found in $PATH");
}

TEST_F(RunnerTest, CancelKillsTheWholeGroup) {
  std::stop_source stop;
  Recorder rec;
  rec.OnReport([&](std::string_view line) {
    if (line.ends_with("/shell")) stop.request_stop();  // From the reader thread.
  });
  // The grandchild ignores SIGTERM and holds both pipes open.
  const std::string command =
      "trap '' TERM; (trap '' TERM; sleep 1000) & echo $!/grandchild; echo $$/shell; wait";
  Status s = runRsync(stop.get_token(), command, "", rec.Callback());
  EXPECT_EQ(s.text(), "rsync exited with error: signal: killed, stderr: ");
  EXPECT_EQ(rec.All().back(), Report(-1, "[错误] " + s.text()));
  int shell = NumberOfFileLine(rec.All(), "shell");
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessesInGroup(shell).empty(); }));
}

TEST_F(RunnerTest, ReadersAreReleasedWhenTheShellExits) {
  struct Case {
    std::string name, command;
  } cases[] = {
      // Left in the group: killed once the shell has exited.
      {"grandchild in the group", "sleep 1000 & echo $!/grandchild; echo $$/shell"},
      // Left the group: survives, but the readers stop waiting for it.
      {"grandchild in a session of its own",
       "setsid sleep 1000 & g=$!; "
       "until [ \"$(cut -d' ' -f5 /proc/$g/stat)\" != $$ ]; do sleep 0.01; done; "
       "echo $g/grandchild; echo $$/shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    EXPECT_TRUE(runRsync({}, c.command, "", rec.Callback()).ok());
    EXPECT_EQ(rec.All().back(), Report(100, "rsync completed"));
    int grandchild = NumberOfFileLine(rec.All(), "grandchild");
    ASSERT_GT(grandchild, 0);
    if (c.name == "grandchild in the group") {
      EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); }));
    } else {
      EXPECT_TRUE(ProcessAlive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(ShellOutputTest, CollectsBothStreamsAndDescribesFailures) {
  std::string output;
  EXPECT_TRUE(runShellCollectingOutput({}, "echo a; echo b >&2; echo c", "", &output).ok());
  EXPECT_EQ(output, "a\nb\nc\n");
  EXPECT_EQ(runShellCollectingOutput({}, "echo \"$SSHPASS\" >&2; exit 3", "pw", &output).text(),
            "exit status 3");
  EXPECT_EQ(output, "pw\n");

  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_EQ(runShellCollectingOutput(cancelled.get_token(), "echo x", "", &output).text(),
            "context canceled");
  EXPECT_EQ(output, "");

  testing::TempDir dir;
  const std::string started = dir.Join("started");
  std::stop_source stop;
  std::thread canceller([&] {
    Eventually([&] { return static_cast<bool>(std::ifstream(started)); });
    stop.request_stop();
  });
  EXPECT_EQ(runShellCollectingOutput(stop.get_token(),
                                     "touch " + shellQuote(started) + "; sleep 1000", "", &output)
                .text(),
            "signal: killed");
  canceller.join();
}

}  // namespace
}  // namespace kyr

/*
 * Tests TaskStore against a real temporary directory. FakeEnv records each write, rename and
 * directory sync, injects write or rename failures, and captures the report text. GatedEnv holds
 * one file's write so the test can check what other threads can do meanwhile. The tests cover the
 * tmp, rename and directory-sync sequence, file modes, failure reporting, load filtering and
 * ordering, deferred saves, concurrent use, and the state of the file after the process is killed
 * mid-save.
 */
#include "rsync/task/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteTextFile;

// Records every call and fails the ones it is told to; reports are captured.
class FakeEnv : public StoreEnv {
 public:
  // Each overridden call is logged before any failure it injects, then handed to the real
  // StoreEnv. Calls that are not overridden, such as ReadFile and ListDir, are not logged.
  Status WriteFileSynced(const std::string& path, std::string_view data) override {
    calls.push_back("write " + path);
    if (fail_write) return Error("open " + path + ": no space left on device");
    return StoreEnv::WriteFileSynced(path, data);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    if (fail_rename) return Error("rename " + from + " " + to + ": permission denied");
    return StoreEnv::Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override {
    calls.push_back("syncdir " + dir);
    return StoreEnv::SyncDir(dir);
  }
  void Out(std::string_view text) override { out += text; }
  void Err(std::string_view text) override { err += text; }

  bool fail_write = false;
  bool fail_rename = false;
  std::vector<std::string> calls;
  std::string out, err;
};

// The test records differ only in id and status. Src and Step are filled so the encoded files are
// not all defaults.
TaskInfo Task(std::string id, std::string status = "pending") {
  TaskInfo t;
  t.ID = std::move(id);
  t.Src = "/src";
  t.Status = std::move(status);
  t.Step = "none";
  return t;
}

// The mask keeps only the permission bits, so the result compares directly with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class TaskStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // dir is nested two levels below the temporary root, so the store's constructor has to create
  // the parent directories.
  std::string dir = tmp.Join("data/rsync");
  FakeEnv env;
};

TEST_F(TaskStoreTest, AddWritesOwnerOnlyFileThroughTmpRenameAndDirSync) {
  TaskStore store(dir, &env);
  ASSERT_TRUE(Exists(dir));
  TaskInfo t = Task("a");
  t.DstHost.Password = "secret";
  store.Add(t);
  const std::string file = dir + "/task-a.json";
  EXPECT_EQ(ReadTextFile(file), EncodeTaskFile(t));
  EXPECT_EQ(ModeOf(file), 0600u);
  // No temporary file is left behind after a successful save, because the rename consumes it.
  EXPECT_FALSE(Exists(file + ".tmp"));
  EXPECT_EQ(env.calls,
            (std::vector<std::string>{"write " + file + ".tmp", "rename " + file + ".tmp " + file,
                                      "syncdir " + dir}));
  EXPECT_EQ(env.out, "");
}

TEST_F(TaskStoreTest, SaveRestoresOwnerOnlyModeOfOldFiles) {
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  WriteTextFile(dir + "/task-a.json.tmp", "stale");
  // The stale temporary file has mode 0644. The save has to reset the mode to 0600, because
  // WriteFileSynced truncates the existing file rather than making a new one.
  chmod((dir + "/task-a.json.tmp").c_str(), 0644);
  TaskStore store(dir, &env);
  store.Add(Task("a"));
  EXPECT_EQ(ModeOf(dir + "/task-a.json"), 0600u);
}

TEST_F(TaskStoreTest, FailedSavesReportAndKeepTheLastGoodFile) {
  TaskStore store(dir, &env);
  store.Add(Task("a"));
  const std::string file = dir + "/task-a.json";
  const std::string good = ReadTextFile(file);

  env.fail_write = true;
  EXPECT_TRUE(store.Update("a", [](TaskInfo& t) { t.Progress = 10; }));
  // The report text is the store's prefix followed by the injected error, and it goes to standard
  // output.
  EXPECT_EQ(env.out, "write tmp file error: open " + file + ".tmp: no space left on device\n");
  EXPECT_EQ(ReadTextFile(file), good);
  EXPECT_EQ(store.Get("a")->Progress, 10);  // Memory keeps the change.

  env.fail_write = false;
  env.fail_rename = true;
  env.out.clear();
  store.Update("a", [](TaskInfo& t) { t.Progress = 20; });
  EXPECT_EQ(env.out,
            "rename tmp to final error: rename " + file + ".tmp " + file + ": permission denied\n");
  EXPECT_EQ(ReadTextFile(file), good);

  env.fail_rename = false;
  store.Update("a", [](TaskInfo& t) { t.Progress = 30; });
  EXPECT_EQ(DecodeTaskFile(ReadTextFile(file))->Progress, 30);
}

// Update of an unknown id must not run the change or create a file. Delete must still remove files
// on disk that have no record in memory.
TEST_F(TaskStoreTest, UpdateAndDeleteOfUnknownIds) {
  TaskStore store(dir, &env);
  bool called = false;
  EXPECT_FALSE(store.Update("nope", [&](TaskInfo&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(Exists(dir + "/task-nope.json"));

  WriteTextFile(dir + "/task-stray.json", "{}");
  WriteTextFile(dir + "/task-stray.json.tmp", "{");
  EXPECT_TRUE(store.Delete("stray").ok());
  EXPECT_FALSE(Exists(dir + "/task-stray.json"));
  EXPECT_FALSE(Exists(dir + "/task-stray.json.tmp"));
}

TEST_F(TaskStoreTest, DeleteRemovesRecordAndFiles) {
  TaskStore store(dir, &env);
  store.Add(Task("a"));
  store.Add(Task("b"));
  EXPECT_TRUE(store.Delete("a").ok());
  EXPECT_FALSE(store.Get("a").has_value());
  EXPECT_FALSE(Exists(dir + "/task-a.json"));
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.List()[0].ID, "b");
}

// The store is expected to refuse the id before any path is built, so nothing appears outside dir.
TEST_F(TaskStoreTest, IdsThatWouldLeaveTheDirectoryAreNeverWritten) {
  TaskStore store(dir, &env);
  store.Add(Task("../escape"));
  EXPECT_FALSE(Exists(tmp.Join("data/escape.json")));
  EXPECT_NE(env.out.find("write tmp file error: invalid task id"), std::string::npos);
}

TEST_F(TaskStoreTest, LoadsInNameOrderSkippingBadFilesWithoutRewritingAnything) {
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  auto write = [&](const std::string& name, const TaskInfo& t) {
    WriteTextFile(dir + "/" + name, EncodeTaskFile(t));
  };
  TaskInfo b1 = Task("b", "failed");
  TaskInfo b2 = Task("b", "success");
  write("task-1.json", b1);
  write("task-2.json", b2);         // Same id, sorts later: wins.
  write("task-a.json", Task("c"));  // Loaded under the id inside the file.
  write("task-z.json.tmp", Task("tmp"));
  write("other.json", Task("other"));
  // task-bad1, task-bad2 and task-bad3 give the three expected decode errors: text that is not
  // JSON, a string in an integer field, and a time that does not parse. task-noid decodes with an
  // empty id. The directory named task-dir.json matches the pattern but fails to read.
  WriteTextFile(dir + "/task-bad1.json", "{not json");
  WriteTextFile(dir + "/task-bad2.json", R"({"id":"d","progress":"5"})");
  WriteTextFile(dir + "/task-bad3.json", R"({"id":"e","end_time":"tomorrow"})");
  WriteTextFile(dir + "/task-noid.json", R"({"status":"failed"})");
  ASSERT_TRUE(MkdirAll(dir + "/task-dir.json", 0755).ok());

  TaskStore store(dir, &env);
  std::vector<std::string> ids;
  for (const auto& t : store.List()) ids.push_back(t.ID);
  std::sort(ids.begin(), ids.end());
  // The empty string is the id of task-noid.json. The "b" record from task-2.json replaced the one
  // from task-1.json.
  EXPECT_EQ(ids, (std::vector<std::string>{"", "b", "c"}));
  EXPECT_EQ(store.Get("b")->Status, "success");
  EXPECT_EQ(env.out, "");  // Load messages stay off standard output.
  EXPECT_NE(env.err.find("task load unmarshal error: "), std::string::npos);
  EXPECT_NE(env.err.find("task load read error: "), std::string::npos);
  size_t unmarshal = 0;
  for (size_t p = 0; (p = env.err.find("task load unmarshal error: ", p)) != std::string::npos;
       ++p) {
    ++unmarshal;
  }
  EXPECT_EQ(unmarshal, 3u);
  // Loading only reads, so none of the logged write, rename or sync calls happen.
  EXPECT_TRUE(env.calls.empty());  // Nothing rewritten on load.
  EXPECT_TRUE(Exists(dir + "/task-a.json"));

  store.Update("c", [](TaskInfo& t) { t.Progress = 1; });
  EXPECT_TRUE(Exists(dir + "/task-c.json"));
  // The record from task-a.json is saved under its own id "c", and the file it came from is left
  // as it was.
  EXPECT_TRUE(Exists(dir + "/task-a.json"));  // The old name stays.
}

TEST_F(TaskStoreTest, ListsLoadedTasksByStartTimeThenAddedTasksInOrder) {
  ASSERT_TRUE(MkdirAll(dir, 0755).ok());
  TaskInfo late = Task("late"), early = Task("zz-early"), unset1 = Task("u1"), unset2 = Task("u2");
  late.StartTime = Time(2000, 0, 0);
  early.StartTime = Time(1000, 0, 3600);
  // The files are written in a scrambled order, but the listing must not depend on that order.
  for (const auto& t : {late, early, unset2, unset1}) {
    WriteTextFile(dir + "/task-" + t.ID + ".json", EncodeTaskFile(t));
  }
  TaskStore store(dir, &env);
  store.Add(Task("new2"));
  store.Add(Task("new1"));
  store.Add(Task("new2"));  // Replacing keeps the position.
  std::vector<std::string> ids;
  for (const auto& t : store.List()) ids.push_back(t.ID);
  // u1 and u2 have unset start times and come first, ordered by id. zz-early and late follow in
  // start-time order, and the ids added later come after them. Adding new2 a second time did not
  // move it.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "zz-early", "late", "new2", "new1"}));
  // Start 4 in a total of 6 leaves 2 records, fewer than the count of 10 that was asked for.
  auto [total, page] = store.ListRange(4, 10);
  EXPECT_EQ(total, 6u);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].ID, "new2");
  EXPECT_TRUE(store.ListRange(6, 10).second.empty());
}

TEST_F(TaskStoreTest, DeferredUpdatesAreWrittenByFlush) {
  TaskStore store(dir, &env);
  store.Add(Task("a"));
  env.calls.clear();
  store.Update(
      "a", [](TaskInfo& t) { t.Progress = 42; }, TaskStore::Persist::kLater);
  EXPECT_TRUE(env.calls.empty());
  EXPECT_EQ(store.Get("a")->Progress, 42);
  store.Flush("a");
  EXPECT_EQ(DecodeTaskFile(ReadTextFile(dir + "/task-a.json"))->Progress, 42);
  env.calls.clear();
  // The first Flush cleared the dirty flag, so a second Flush has nothing to write.
  store.Flush("a");  // Nothing left to write.
  EXPECT_TRUE(env.calls.empty());
}

// Uses the real environment. Two threads per task each make 50 increments, so each record must end
// at 100 and its file must match what is in memory.
TEST_F(TaskStoreTest, ConcurrentUpdatesLeaveEveryFileMatchingMemory) {
  TaskStore store(dir);
  constexpr int kTasks = 4, kUpdates = 50;
  for (int i = 0; i < kTasks; ++i) store.Add(Task("t" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&store, i] {
        for (int u = 0; u < kUpdates; ++u) {
          store.Update("t" + std::to_string(i), [](TaskInfo& t) { ++t.Progress; });
          (void)store.List();
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    std::string id = "t" + std::to_string(i);
    EXPECT_EQ(store.Get(id)->Progress, 2 * kUpdates);
    EXPECT_EQ(ReadTextFile(dir + "/task-" + id + ".json"), EncodeTaskFile(*store.Get(id)));
  }
}

// Records, deletions and re-additions of the same ids from many threads: at the end a file
// exists exactly for the records in memory, with their content.
TEST_F(TaskStoreTest, ConcurrentDeletesAndAddsLeaveFilesExactlyForTheRecords) {
  TaskStore store(dir);
  constexpr int kTasks = 3, kThreads = 6, kOps = 150;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&store, n] {
      // Each thread uses a fixed seed, so every run replays the same sequence of operations in
      // each thread.
      std::minstd_rand random(static_cast<unsigned>(n) + 1);
      for (int op = 0; op < kOps; ++op) {
        const std::string id = "t" + std::to_string(random() % kTasks);
        switch (random() % 3) {
          case 0:
            store.Add(Task(id));
            break;
          case 1:
            store.Update(id, [](TaskInfo& t) { ++t.Progress; });
            break;
          case 2:
            (void)store.Delete(id);
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    SCOPED_TRACE(id);
    const std::string path = dir + "/task-" + id + ".json";
    std::optional<TaskInfo> record = store.Get(id);
    // A file exists exactly when the record exists.
    ASSERT_EQ(Exists(path), record.has_value());
    if (record) {
      EXPECT_EQ(ReadTextFile(path), EncodeTaskFile(*record));
    }
    // A leftover .tmp file would mean a save or a Delete ran out of order.
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
}

// Holds the writes of one file until it is let go.
class GatedEnv : public StoreEnv {
 public:
  // A write whose path contains held_ blocks until Open is called. The path of the temporary file
  // also contains the name of the final file.
  explicit GatedEnv(std::string held) : held_(std::move(held)) {}
  Status WriteFileSynced(const std::string& path, std::string_view data) override {
    if (path.find(held_) != std::string::npos) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // entered_ is set and signalled before the wait, so WaitEntered returns only once the held
      // write has really started.
      cv_.wait(lock, [&] { return open_; });
    }
    return StoreEnv::WriteFileSynced(path, data);
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;  // Guarded by mu_.
  bool open_ = false;     // Guarded by mu_.
};

// A record becomes visible once its file is written; meanwhile readers and the saves of other
// records go on.
TEST_F(TaskStoreTest, ASlowSaveHoldsUpNeitherReadersNorSavesOfOtherRecords) {
  // While the slow Add is blocked inside its file write, the new record must stay invisible, and
  // another record must still update and save.
  GatedEnv gated("task-slow.json");
  TaskStore store(dir, &gated);
  store.Add(Task("other"));
  std::thread slow([&] { store.Add(Task("slow")); });
  gated.WaitEntered();
  auto meanwhile = std::async(std::launch::async, [&] {
    // "slow" must not show yet: List still holds only "other" because the slow record is published
    // after its save.
    const bool unseen = store.List().size() == 1 && !store.Get("slow").has_value();
    store.Update("other", [](TaskInfo& t) { t.Progress = 7; });
    return unseen && DecodeTaskFile(ReadTextFile(dir + "/task-other.json"))->Progress == 7;
  });
  // A hang guard only: the calls above need no disk access of the held save.
  const bool done = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The gate is opened before any assertion, so the slow thread can finish and be joined even when
  // the check failed.
  gated.Open();
  slow.join();
  ASSERT_TRUE(done) << "a reader or another record's save waited for the held save";
  EXPECT_TRUE(meanwhile.get());
  EXPECT_EQ(store.Get("slow"), Task("slow"));
  EXPECT_EQ(ReadTextFile(dir + "/task-slow.json"), EncodeTaskFile(Task("slow")));
}

// A process killed at any instant while saving leaves a complete file, old or new.
TEST_F(TaskStoreTest, KilledWhileSavingLeavesACompleteFile) {
  // Each round forks a child that saves the same record without stopping, kills it after a delay
  // that grows by 7 ms per round from 20 ms, and then checks that the file left behind decodes.
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TaskStore store(dir);
      store.Add(Task("k"));
      for (int64_t i = 0;; ++i) {
        store.Update("k", [i](TaskInfo& t) {
          t.Progress = i;
          // LastLog's length follows Progress, so a file that mixes two saves would fail the
          // length check below.
          t.LastLog = std::string(static_cast<size_t>(i % 4096), 'x');
        });
      }
    }
    usleep(20000 + round * 7000);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    Result<TaskInfo> t = DecodeTaskFile(ReadTextFile(dir + "/task-k.json"));
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The killed child reused the same directory, so each round checks whichever save last
    // completed its rename.
    EXPECT_EQ(t->LastLog.size(), static_cast<size_t>(t->Progress % 4096));
  }
}

}  // namespace
}  // namespace kyr

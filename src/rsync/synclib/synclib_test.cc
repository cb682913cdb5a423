/*
 * Unit tests of UUID formatting and of the facade, run against FakeTransport so tasks finish
 * without any network. Each test builds a SyncLib in a temporary directory, creates tasks and
 * waits for them to succeed. It then checks the records, task files, listings and the error
 * messages of refused or invalid controls.
 */
#include "rsync/synclib/synclib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "rsync/scheduler/test_fakes.h"
#include "rsync/synclib/uuid.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using testing::WaitUntil;

TEST(UuidTest, SetsVersionAndVariantBits) {
  std::array<uint8_t, 16> zeros{}, ones;
  ones.fill(0xff);
  // The version nibble is forced to 4 and the variant's top two bits to 10. In the third case,
  // byte 0xde becomes 4e and byte 0x12 becomes 92.
  EXPECT_EQ(FormatUuidV4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatUuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(FormatUuidV4({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78,
                          0x9a, 0xbc, 0xde, 0xf0}),
            "12345678-9abc-4ef0-9234-56789abcdef0");
}

class SyncLibTest : public ::testing::Test {
 protected:
  SyncLibTest()
      : lib_(dir_.Join("data/rsync"), 2, dir_.Join("data/rsync/tmp"),
             std::make_unique<testing::FakeTransport>()) {}

  static SyncHost Host(uint64_t id) {
    return {id, "10.0.0." + std::to_string(id), 22, "user", "password", "/keys/k", "secret"};
  }
  Result<std::string> Create(int64_t known_size) {
    return lib_.CreateTaskWithKnownSize(Host(1), "/src/a", Host(2), "/dst/a", "copy", known_size);
  }
  std::string TaskFile(const std::string& id) {
    return kyr::testing::ReadTextFile(dir_.Join("data/rsync/task-" + id + ".json"));
  }
  void WaitFinished(const std::string& id) {
    ASSERT_TRUE(WaitUntil([&] { return lib_.QueryTask(id)->Status == "success"; }));
  }

  kyr::testing::TempDir dir_;
  SyncLib lib_;
};

TEST_F(SyncLibTest, CreatedTasksGetFreshVersionFourIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> id = lib_.CreateTask(Host(1), "/src/a", Host(2), "/dst/a", "copy");
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(RE2::FullMatch(*id,
                               "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                               "[0-9a-f]{12}"))
        << *id;
    ids.insert(*id);
    WaitFinished(*id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(SyncLibTest, RecordCarriesTheRequestAsGiven) {
  Result<std::string> id = Create(4096);
  ASSERT_TRUE(id.ok());
  WaitFinished(*id);
  TaskInfo t = *lib_.QueryTask(*id);
  EXPECT_EQ(t.ID, *id);
  EXPECT_EQ(t.Src, "/src/a");
  EXPECT_EQ(t.Dst, "/dst/a");
  EXPECT_EQ(t.SrcHost, Host(1));
  EXPECT_EQ(t.DstHost, Host(2));
  EXPECT_EQ(t.Mode, "copy");
  EXPECT_EQ(t.KnownSize, 4096);
  // CacheDir is tmp_dir plus center_ followed by the id.
  EXPECT_EQ(t.CacheDir, dir_.Join("data/rsync/tmp/center_" + *id));
  EXPECT_THAT(TaskFile(*id), ::testing::HasSubstr("\"known_size\": 4096"));

  Result<std::string> unknown = Create(0);
  ASSERT_TRUE(unknown.ok());
  WaitFinished(*unknown);
  // A known size of 0 leaves known_size out of the task file entirely.
  EXPECT_THAT(TaskFile(*unknown), ::testing::Not(::testing::HasSubstr("known_size")));
}

TEST_F(SyncLibTest, RefusedCreationStoresNothing) {
  // A request for 2^62 bytes exceeds the available space, so admission refuses, and the message
  // quotes 4611686018427387904.
  Result<std::string> id = Create(int64_t{1} << 62);
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(),
              ::testing::StartsWith("空间不足: 需要 4611686018427387904 字节, 可用 "));
  EXPECT_TRUE(lib_.ListTasks().empty());
  Result<std::vector<std::string>> files = ListDir(dir_.Join("data/rsync"));
  ASSERT_TRUE(files.ok());
  // Only the tmp and logs directories exist, so no task file was written.
  EXPECT_THAT(*files, ::testing::UnorderedElementsAre("tmp", "logs"));
}

TEST_F(SyncLibTest, ReadsAndControlsPassThrough) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> id = Create(10);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  for (const std::string& id : ids) WaitFinished(id);
  // Start 1 with count 1 returns the second created task, so listing order follows creation order
  // here.
  auto [total, page] = lib_.ListTasksRange(1, 1);
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].ID, ids[1]);
  EXPECT_EQ(lib_.ListTasks().size(), 3u);
  EXPECT_FALSE(lib_.QueryTask("never-created").has_value());

  // A finished task has no cancel function left, and retry accepts only failed or cancelled tasks.
  EXPECT_EQ(lib_.CancelTask(ids[0]).error().message(),
            "no running cancel function for task " + ids[0]);
  EXPECT_EQ(lib_.RetryTask(ids[0]).error().message(),
            "only failed or cancelled tasks can be retried (current status: success)");
  ASSERT_TRUE(lib_.DeleteTask(ids[0]).ok());
  EXPECT_EQ(lib_.DeleteTask(ids[0]).error().message(), "task " + ids[0] + " not found");
}

}  // namespace
}  // namespace kyr

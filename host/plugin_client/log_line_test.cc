/*
 * Checks FormatPluginLogLine against a table of records, tagged lines and plain lines, each
 * formatted with the name kyr-rsync.
 */
#include "host/plugin_client/log_line.h"

#include <gtest/gtest.h>

namespace kyr::host {
namespace {

TEST(FormatPluginLogLineTest, ShowsRecordsAndTagsAndOtherLines) {
  // Covers a record whose @timestamp is dropped, a record without a level, tags kept with their
  // own spacing, and a JSON object without @message.
  struct Case {
    std::string line;
    std::string shown;
  } cases[] = {
      {R"({"@level":"debug","@message":"plugin address","@timestamp":"2025-03-01T14:05:09.042123+08:00","address":"/tmp/plugin1","network":"unix"})",
       "[DEBUG] kyr-rsync: plugin address: address=/tmp/plugin1 network=unix"},
      {R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring","count":2})",
       "[TRACE] kyr-rsync: plugin received interrupt signal, ignoring: count=2"},
      {R"({"@message":"no level"})", "[INFO] kyr-rsync: no level"},
      {"[INFO]  rsync: plugin started", "[INFO]  rsync: plugin started"},
      {"[ERROR] rsync: failed to initialize rsync: error=x",
       "[ERROR] rsync: failed to initialize rsync: error=x"},
      {"panic: something", "[DEBUG] kyr-rsync: panic: something"},
      {R"({"not":"a record"})", R"([DEBUG] kyr-rsync: {"not":"a record"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatPluginLogLine(c.line, "kyr-rsync"), c.shown);
}

}  // namespace
}  // namespace kyr::host

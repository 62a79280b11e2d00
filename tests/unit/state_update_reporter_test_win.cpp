#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/scoped_handle_win.h"
#include "base/json_read.h"
#include "state/update_reporter.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

TEST(UpdateReporterWrite, WaitsForAReaderThatHoldsTheFileOpen) {
  testing::TempDir dir;
  const Layout layout{dir.path()};
  const fs::path temporary = fs::path(layout.updateStateFile()) += ".tmp";
  testing::writeText(layout.updateStateFile(), "{\"state\":\"idle\"}\n");
  // Another program reading the file, as one that does not share deletion.
  UniqueHandle reader = adoptHandle(CreateFileW(layout.updateStateFile().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(reader);

  UpdateReporter reporter(layout, nullptr);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    reporter.setState("checking", "");
    written = true;
  });
  // The new content is ready beside the file: the replacement is being tried.
  while (!fs::exists(temporary) && !written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader.reset();
  writer.join();

  EXPECT_EQ(readUpdateState(layout).value("state", ""), "checking");
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace ulvenor::boot

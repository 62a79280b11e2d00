// install.json shared by several processes: writers serialised by the state
// lock, readers never seeing a partial file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/install_state.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

constexpr int kIncrements = 200;

// args: root, count. Adds one to "counter" per mutation.
ULVENOR_TEST_CHILD(state_increment) {
  Layout layout{pathFromUtf8(args.at(0))};
  int count = std::stoi(args.at(1));
  try {
    for (int i = 0; i < count; ++i) {
      mutateState(layout, [](InstallState& state) {
        Json document = state.document();
        document["counter"] = state.unsignedOr("counter", 0) + 1;
        state = InstallState(std::move(document));
      });
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "increment failed: %s\n", error.what());
    return 1;
  }
  return 0;
}

bool waitForFile(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// args: root. Holds the state lock until root/release appears.
ULVENOR_TEST_CHILD(state_hold_lock) {
  Layout layout{pathFromUtf8(args.at(0))};
  auto lock = tryLockFile(layout.stateLock());
  if (!lock) return 2;
  testing::writeText(layout.root / "held", "");
  return waitForFile(layout.root / "release") ? 0 : 3;
}

ProcessHandle startChild(const std::string& name, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.args = {"--child", name};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return startProcess(ownExecutablePath(), spec);
}

TEST(InstallStateProcesses, ConcurrentMutationsAllLandAndReadersSeeWholeFiles) {
  testing::TempDir dir;
  Layout layout{dir.path() / "root"};
  writeState(newState("stable", "win-x86_64"), layout);

  // Readers take no lock; each read must be a complete document whose
  // counter never goes back. Windows may refuse to open the file for the
  // instant it is being replaced; that is no torn read, only a missed one.
  const std::string unavailable = "cannot read " + pathToUtf8(layout.stateFile());
  std::atomic<bool> writersDone{false};
  int reads = 0;
  int missed = 0;
  std::string readFailure;
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!writersDone.load() && readFailure.empty()) {
      try {
        InstallState state(parseJsonObject(readFile(layout.stateFile(), kStateFileLimit), "install.json"));
        std::uint64_t counter = state.unsignedOr("counter", 0);
        if (counter < last) readFailure = "counter went back from " + std::to_string(last);
        if (state.textOr("channel", "") != "stable") readFailure = "document lost its members";
        last = counter;
        ++reads;
      } catch (const Error& error) {
        if (error.what() == unavailable) {
          ++missed;
        } else {
          readFailure = error.what();
        }
      }
      // A pause between reads, as real readers have, leaves room for the
      // replace, which Windows refuses while the file is open.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::string root = pathToUtf8(layout.root);
  ProcessHandle first = startChild("state_increment", {root, std::to_string(kIncrements)});
  ProcessHandle second = startChild("state_increment", {root, std::to_string(kIncrements)});
  auto firstExit = waitForExit(first, 240000);
  auto secondExit = waitForExit(second, 240000);
  writersDone = true;
  reader.join();

  EXPECT_EQ(firstExit, std::optional<std::uint32_t>(0));
  EXPECT_EQ(secondExit, std::optional<std::uint32_t>(0));
  EXPECT_EQ(readFailure, "");
  EXPECT_GT(reads, missed);
  std::printf("%d complete reads, %d missed\n", reads, missed);
  auto state = readState(layout);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->unsignedOr("counter", 0), 2u * kIncrements);
  EXPECT_EQ(state->textOr("platform", ""), "win-x86_64");
  auto backup = parseJsonObject(testing::readText(layout.stateBackup()), "install.json.bak");
  EXPECT_EQ(unsignedOr(backup, "counter", 0), 2u * kIncrements - 1);
}

TEST(InstallStateProcesses, LockHeldLongerThanTenSecondsFailsTheMutation) {
  testing::TempDir dir;
  Layout layout{dir.path() / "root"};
  writeState(newState("stable", "win-x86_64"), layout);
  std::string before = testing::readText(layout.stateFile());

  ProcessHandle holder = startChild("state_hold_lock", {pathToUtf8(layout.root)});
  ASSERT_TRUE(waitForFile(layout.root / "held"));
  std::string failure;
  try {
    mutateState(layout, [](InstallState& state) { state.setOrErase("current", "1.0"); });
  } catch (const Error& error) {
    failure = error.what();
  }
  testing::writeText(layout.root / "release", "");
  EXPECT_EQ(waitForExit(holder, 60000), std::optional<std::uint32_t>(0));

  EXPECT_EQ(failure, "install state is locked by another Ulvenor process");
  EXPECT_EQ(testing::readText(layout.stateFile()), before);
  // Released with its process: the next mutation goes through.
  EXPECT_EQ(mutateState(layout, [](InstallState& state) { state.setOrErase("current", "1.0"); }).current(), "1.0");
}

}  // namespace
}  // namespace ulvenor::boot

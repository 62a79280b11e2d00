// The progress window's life cycle. These run with or without a display: where
// no window can be created every path must still return.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/window_ui.h"

namespace ulvenor::boot {
namespace {

// This process's window only: tests of other processes may show theirs at the same time.
HWND findProgressWindow() {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"UlvenorBootstrapper", nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

TEST(Win32Ui, FinishWithoutAWindowReturns) {
  auto ui = makeWindowUi();
  ASSERT_NE(ui, nullptr);
  ui->finish();
  ui->finish();
  EXPECT_FALSE(ui->isCancelled());
  EXPECT_EQ(findProgressWindow(), nullptr);
}

TEST(Win32Ui, FinishRemovesTheWindowAndALaterCallStartsAgain) {
  auto ui = makeWindowUi();
  ui->begin("Installing Ulvenor");
  ui->setStatus("Downloading update");
  ui->setProgress(12, 36);
  HWND first = findProgressWindow();
  if (first != nullptr) {
    EXPECT_TRUE(IsWindowVisible(first));
  }
  ui->finish();
  EXPECT_EQ(findProgressWindow(), nullptr);

  ui->setProgress(0, 0);
  HWND second = findProgressWindow();
  EXPECT_EQ(second != nullptr, first != nullptr) << "a second start behaves like the first";
  ui.reset();  // destruction finishes
  EXPECT_EQ(findProgressWindow(), nullptr);
  EXPECT_FALSE(IsWindow(second));
}

TEST(Win32Ui, FinishFromAnotherThreadWhileStartingNeverDeadlocks) {
  auto ui = makeWindowUi();
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> go{false};
    std::thread reporter([&] {
      while (!go.load()) std::this_thread::yield();
      for (std::uint64_t done = 0; done < 20; ++done) ui->setProgress(done, 20);
    });
    std::thread finisher([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 5; ++i) ui->finish();
    });
    go = true;
    reporter.join();
    finisher.join();
    ui->finish();
    EXPECT_EQ(findProgressWindow(), nullptr) << "round " << round;
  }
  EXPECT_FALSE(ui->isCancelled());
}

}  // namespace
}  // namespace ulvenor::boot

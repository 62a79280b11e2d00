// Drawing of the progress window's client area, off screen and copied in one
// block so that it never flickers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ulvenor::boot {

// What one paint shows; copied from the shared state so that drawing holds no lock.
struct ProgressFrame {
  std::wstring title;
  std::wstring status;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool buttonHovered = false;
  std::uint64_t milliseconds = 0;  // since system start; moves the indeterminate segment
};

void paintProgress(HDC target, const RECT& client, double scale, const ProgressFrame& frame);

}  // namespace ulvenor::boot

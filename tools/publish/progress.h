// Progress of a long publish on standard error, at most about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ulvenor::boot::publish {

class ProgressMeter {
 public:
  ProgressMeter(std::string what, std::uint64_t totalBytes);
  void advance(std::uint64_t bytes);
  // A final line, only when progress was shown at all.
  void finish();

 private:
  void print();

  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t printedDone_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastPrint_;
};

}  // namespace ulvenor::boot::publish

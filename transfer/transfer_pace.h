// How long a transfer may take. A server that sends a byte now and then keeps
// a connection alive through every network time-out, so the pace of the body
// is checked each time bytes arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ulvenor::boot {

using TransferClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

// A whole document (channel file, manifest) must arrive within this time.
inline constexpr std::chrono::seconds kDocumentDeadline{120};
// An object must bring at least kMinimumWindowBytes in every window of this length.
inline constexpr std::chrono::seconds kThroughputWindow{30};
inline constexpr std::uint64_t kMinimumWindowBytes = 16384;

// The deadline of one document fetch, counted from construction.
class DocumentDeadline {
 public:
  DocumentDeadline(const std::string& url, TransferClock clock);
  // Throws NetworkError "download of <url> took longer than 120 seconds" once it has passed.
  void check() const;

 private:
  const std::string& url_;
  TransferClock clock_;
  std::chrono::steady_clock::time_point end_;
};

// The minimum throughput of one response body, in windows counted from start().
class ThroughputFloor {
 public:
  ThroughputFloor(const std::string& url, TransferClock clock);
  // The response head arrived: the first window begins.
  void start();
  // Counts bytes that just arrived. Throws NetworkError "download of <url> is
  // too slow (fewer than 16384 bytes in 30 seconds)" when a window has closed
  // with fewer bytes than the minimum.
  void add(std::uint64_t bytes);

 private:
  const std::string& url_;
  TransferClock clock_;
  std::chrono::steady_clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
};

}  // namespace ulvenor::boot

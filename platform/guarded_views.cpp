/*
 * Keeps a fixed table of address ranges in atomics, so that lookups from a fault handler need no
 * lock while other threads add or remove views. The taken flag reserves a slot; its range alone
 * decides whether find sees it.
 */
#include "platform/guarded_views.h"

#include <array>
#include <atomic>

#include "base/error.h"

namespace ulvenor::boot::guarded_views {
namespace {

// Decoders run a few at a time, each with at most three views.
constexpr int kSlotCount = 64;

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::uint32_t> failure{0};
};

std::array<Slot, kSlotCount> slots;

}  // namespace

int add(std::uintptr_t begin, std::uintptr_t end) {
  for (int i = 0; i < kSlotCount; ++i) {
    bool expected = false;
    if (!slots[i].taken.compare_exchange_strong(expected, true)) continue;
    // remove leaves the old failure code behind, so it is cleared before the new range becomes
    // visible to find.
    slots[i].failure.store(0);
    slots[i].begin.store(begin);
    slots[i].end.store(end);
    return i;
  }
  throw Error("too many mapped files");
}

void remove(int slot) noexcept {
  // With end at 0 the range matches no address; taken goes last so that add cannot refill a slot
  // still being cleared.
  slots[slot].end.store(0);
  slots[slot].begin.store(0);
  slots[slot].taken.store(false);
}

int find(std::uintptr_t address) noexcept {
  for (int i = 0; i < kSlotCount; ++i) {
    if (slots[i].begin.load() <= address && address < slots[i].end.load()) return i;
  }
  return -1;
}

std::uintptr_t begin(int slot) noexcept { return slots[slot].begin.load(); }
std::uintptr_t end(int slot) noexcept { return slots[slot].end.load(); }

bool claimFailure(int slot, std::uint32_t code) noexcept {
  std::uint32_t none = 0;
  return slots[slot].failure.compare_exchange_strong(none, code);
}

std::uint32_t failure(int slot) noexcept { return slots[slot].failure.load(); }

}  // namespace ulvenor::boot::guarded_views

// The address ranges of mapped views whose page faults are survived
// (platform/mapped_file.h), kept where a fault handler can look them up
// without locks or allocation.
#pragma once

#include <cstdint>

namespace ulvenor::boot::guarded_views {

// Registers [begin, end) and returns its slot. Throws Error "too many mapped
// files" when every slot is taken.
int add(std::uintptr_t begin, std::uintptr_t end);
// Frees the slot; its view is no longer looked up.
void remove(int slot) noexcept;

// The slot whose range holds `address`, or -1. Safe in a signal handler.
int find(std::uintptr_t address) noexcept;
std::uintptr_t begin(int slot) noexcept;
std::uintptr_t end(int slot) noexcept;

// Records the system's code for the fault in the slot's view; true for the
// first fault only (which then replaces the failed pages), false after.
bool claimFailure(int slot, std::uint32_t code) noexcept;
// The code recorded by claimFailure, or 0 while the view has not failed.
std::uint32_t failure(int slot) noexcept;

}  // namespace ulvenor::boot::guarded_views

/*
 * Answers both memory questions with one system query each, giving 0 when the query fails.
 */
#include <windows.h>
#include <psapi.h>

#include "platform/memory.h"

namespace ulvenor::boot {

std::uint64_t physicalMemory() noexcept {
  MEMORYSTATUSEX status;
  // The call fails unless dwLength holds the structure's size beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::uint64_t peakResidentMemory() noexcept {
  PROCESS_MEMORY_COUNTERS counters;
  // The kernel32 export: psapi.dll need not be linked.
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

}  // namespace ulvenor::boot

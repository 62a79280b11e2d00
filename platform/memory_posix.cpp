/*
 * Answers both memory questions from sysconf and getrusage, turning a failed or negative result
 * into 0.
 */
#include <sys/resource.h>
#include <unistd.h>

#include "platform/memory.h"

namespace ulvenor::boot {

std::uint64_t physicalMemory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell, which the unsigned product below would turn into
  // a huge size.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t peakResidentMemory() noexcept {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
#ifdef __APPLE__
  return static_cast<std::uint64_t>(usage.ru_maxrss);  // bytes there
#else
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kibibytes on Linux
#endif
}

}  // namespace ulvenor::boot

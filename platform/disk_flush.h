// Forcing a written stream's data to the disk, below the C library's buffers.
#pragma once

#include <cstdio>

namespace ulvenor::boot {

// The stream must already be flushed; false when the system refuses.
bool flushToDisk(std::FILE* file);

}  // namespace ulvenor::boot

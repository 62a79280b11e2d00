// How much memory Zstandard's compressor takes, for sizing work to a budget.
#pragma once

#include <cstdint>

namespace ulvenor::boot::publish {

// The bytes a compression context holds when zstdCompress runs at `level`
// with a window of 2^windowLog bytes: its match tables and those of
// long-distance matching. The input and the output are not counted.
std::uint64_t zstdContextMemory(int level, unsigned windowLog);

}  // namespace ulvenor::boot::publish

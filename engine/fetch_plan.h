// The choice of what to fetch for the files a build or update still misses:
// per file, a delta from an installed file when one is published, its
// reference is installed and it costs less than the file's missing chunks;
// otherwise the chunks, each compressed when that form is published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release/file_entry.h"
#include "transfer/downloader.h"

namespace ulvenor::boot {

// An installed file with the given digest and size, if any is known. The
// file's bytes are checked against the digest only when the delta is applied.
using ReferenceFinder =
    std::function<std::optional<std::filesystem::path>(const std::string& sha256, std::uint64_t size)>;

// One item per missing chunk that some file fetches as chunks, in the order of
// `missing`, and one per file that takes a delta instead (its object is the
// whole file; its fallback each of its missing chunks that no plain item
// brings, also when another delta's fallback names it too).
std::vector<FetchItem> chooseFetches(const std::vector<const std::vector<FileEntry>*>& fileLists,
                                     const std::vector<Chunk>& missing, const ReferenceFinder& findReference);

// The bytes a chunk's fetch costs when nothing fails: its compressed form's
// size when there is one, otherwise its own.
std::uint64_t transferBytes(const Chunk& chunk);
// The same for an item: the delta's size when there is one.
std::uint64_t transferBytes(const FetchItem& item);
// The bytes the items cost on the wire when nothing fails.
std::uint64_t transferBytes(const std::vector<FetchItem>& items);

}  // namespace ulvenor::boot

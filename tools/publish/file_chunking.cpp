#include "tools/publish/file_chunking.h"

#include <cstring>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "tools/publish/object_compression.h"

namespace ulvenor::boot::publish {

StoredFile storeFile(const InputFile& file, const Chunker& chunker, ObjectStore& store,
                     const BytesRead& onRead, ObjectCompressor* compressor) {
  StoredFile stored{file.path, 0, {}, file.executable, {}, {}};
  // Opened without following links and compared with what the scan saw, so
  // that a file swapped for another or for a link meanwhile is not published.
  FileIdentity opened;
  FilePtr input = openUnfollowed(file.source, opened);
  // The scan resolved every link, so a link here was put in place since.
  if (!input && entryKind(file.source) != EntryKind::Link) throw Error("cannot read " + pathToUtf8(file.source));
  if (!input || opened != file.identity) {
    throw Error(pathToUtf8(file.source) + " changed while it was being published");
  }

  // The buffer always holds a whole maximum-sized chunk unless the file ends first.
  const std::size_t maximum = chunker.sizes().maximum;
  std::vector<std::uint8_t> buffer(maximum + (1u << 20));
  std::size_t begin = 0, end = 0;
  bool atEnd = false;
  Sha256 whole;
  for (;;) {
    if (!atEnd && end - begin < maximum) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      while (!atEnd && end < buffer.size()) {
        std::size_t n = std::fread(buffer.data() + end, 1, buffer.size() - end, input.get());
        if (n == 0) {
          if (std::ferror(input.get())) throw Error("cannot read " + pathToUtf8(file.source));
          atEnd = true;
        }
        whole.update(buffer.data() + end, n);
        end += n;
        stored.size += n;
        if (onRead && n) onRead(n);
      }
    }
    if (begin == end) break;
    // A file no longer than the largest chunk is one object. Cutting it would
    // spare an update little, and an install that moves a whole-file object
    // into place writes its bytes once instead of twice.
    const bool wholeFile = atEnd && stored.chunks.empty() && end - begin <= maximum;
    std::size_t length = wholeFile ? end - begin : chunker.cut(buffer.data() + begin, end - begin);
    std::string_view bytes(reinterpret_cast<const char*>(buffer.data() + begin), length);
    StoredChunk chunk{sha256Hex(bytes), length, std::nullopt};
    store.put(chunk.sha256, bytes);
    if (compressor) compressor->submit(chunk.sha256, bytes);
    stored.chunks.push_back(std::move(chunk));
    begin += length;
  }
  stored.sha256 = whole.hexDigest();
  if (stored.size != file.size) {
    throw Error(pathToUtf8(file.source) + " changed while it was being published");
  }
  return stored;
}

std::uint64_t compressedTotal(const StoredFile& file) {
  std::uint64_t total = 0;
  for (const auto& chunk : file.chunks) total += chunk.zstd ? chunk.zstd->size : chunk.size;
  return total;
}

void attachEncodings(std::vector<StoredFile>& files, const ObjectCompressor& compressor) {
  for (auto& file : files) {
    for (auto& chunk : file.chunks) chunk.zstd = compressor.encodingOf(chunk.sha256);
  }
}

}  // namespace ulvenor::boot::publish

// File entries and files lists over any JSON value.
#include <set>

#include "base/json_read.h"
#include "fuzz/fuzz_support.h"
#include "release/digest.h"
#include "release/file_entry.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json json;
  if (!fuzz::parseValue(fuzz::asText(data, size), json)) return 0;
  fuzz::expectOnlyErrors([&] {
    const FileEntry entry = parseFileEntry(json);
    std::uint64_t total = 0;
    for (const Chunk& chunk : entry.chunks) {
      fuzz::check(isDigestText(chunk.sha256) && chunk.size > 0 && chunk.size <= kMaxFileSize, "chunk");
      total += chunk.size;
    }
    // An entry without chunks sums to 0, so it passes only with size 0, and the next check then
    // requires the empty digest.
    fuzz::check(total == entry.size, "chunk sum");
    fuzz::check(entry.size != 0 || entry.sha256 == kEmptySha256, "empty digest");
  });
  // The same JSON is tried again as a list, in a separate call so that a rejection as a single
  // entry doesn't skip this part.
  fuzz::expectOnlyErrors([&] {
    std::set<std::string> folded;
    for (const FileEntry& entry : parseFileList(json, "release manifest")) {
      std::string lower = entry.path;
      // Folds ASCII letters only: "A.txt" and "a.txt" collide here, and insert then reports false.
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      fuzz::check(folded.insert(lower).second, "duplicate paths");
    }
  });
  return 0;
}

// The manifest payload parser, fed directly; checks what the version builder relies on.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "platform/path_safety.h"
#include "release/digest.h"
#include "release/release_manifest.h"

using namespace ulvenor::boot;

namespace {

void checkFiles(const std::vector<FileEntry>& files) {
  for (const FileEntry& entry : files) {
    fuzz::check(isDigestText(entry.sha256), "entry digest");
    fuzz::check(entry.size <= kMaxFileSize, "entry size");
    // Equal sums mean the chunks cover the file without gap or excess: chunks of 4 and 3 bytes fit
    // only an entry of size 7.
    std::uint64_t total = 0;
    for (const Chunk& chunk : entry.chunks) total += chunk.size;
    fuzz::check(total == entry.size, "chunk sum");
    // The sum alone would let a zero-size entry carry zero-size chunks; this rules them out.
    fuzz::check(entry.chunks.empty() == (entry.size == 0), "chunks of empty file");
  }
}

// Packs hold small install forms back to back, filling each pack exactly:
// a reader sizes its buffers and ranges by these.
void checkPacks(const std::vector<Pack>& packs) {
  for (const Pack& pack : packs) {
    // End of the objects seen so far. With stored sizes 10 and 5, the offsets must be 0 and 10 and
    // the pack size 15.
    std::uint64_t offset = 0;
    for (const PackedObject& object : pack.objects) {
      fuzz::check(object.offset == offset, "packed object offset");
      fuzz::check(object.chunk.size <= kMaxPackedChunk && object.storedSize() <= kMaxPackedChunk,
                  "packed object size");
      offset += object.storedSize();
    }
    // Without the second condition, a pack of size 0 listing no objects would pass.
    fuzz::check(offset == pack.object.size && !pack.objects.empty(), "pack filled by its objects");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An Error from the parser ends the lambda quietly, so the checks apply only to accepted
  // manifests.
  fuzz::expectOnlyErrors([&] {
    const ReleaseManifest manifest = parseReleaseManifest(fuzz::asText(data, size), "", "win-x86_64");
    fuzz::check(isSafeName(manifest.version), "manifest version");
    checkFiles(manifest.files);
    for (const Component& component : manifest.components) {
      fuzz::check(isSafeName(component.name) && isSafeName(component.version), "component names");
      checkFiles(component.files);
      fuzz::check(component.hash == componentHash(component.files), "component hash");
    }
    // Only the top-level files count, by exact path; an executable listed just in a component
    // fails.
    const bool listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                    [&](const FileEntry& entry) { return entry.path == manifest.launch.executable; });
    fuzz::check(listed, "launch executable listed");
    checkPacks(manifest.packs);
  });
  return 0;
}

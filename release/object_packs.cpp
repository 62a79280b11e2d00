/*
 * Reads the manifest's packs and works out where each packed object lies. parsePacks first indexes
 * the eligible chunks of the given file lists by stored digest, then parsePack resolves the
 * digests a pack lists through that index and derives offsets from the order of the list.
 */
#include "release/object_packs.h"

#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "release/digest.h"

namespace ulvenor::boot {

namespace {

constexpr const char* kLabel = "release manifest pack";

// The chunks a pack may hold, by the digest of their install form.
std::unordered_map<std::string_view, const Chunk*> packableForms(
    const std::vector<const std::vector<FileEntry>*>& fileLists) {
  // Keys and pointers refer into the callers' file lists, so those must stay alive and unchanged
  // while the map is used.
  std::unordered_map<std::string_view, const Chunk*> forms;
  for (const auto* files : fileLists) {
    for (const FileEntry& file : *files) {
      for (const Chunk& chunk : file.chunks) {
        if (chunk.size <= kMaxPackedChunk && installFormSize(chunk) <= kMaxPackedChunk) {
          // emplace keeps the first chunk when several share a stored digest.
          forms.emplace(installFormSha256(chunk), &chunk);
        }
      }
    }
  }
  return forms;
}

Pack parsePack(const Json& json, const std::unordered_map<std::string_view, const Chunk*>& forms) {
  Pack pack;
  pack.object = parseEncodedObject(json, kLabel);
  const Json& listed = requireField(json, "objects", kLabel);
  if (!listed.is_array() || listed.empty()) throw Error(std::string(kLabel) + " objects is not a list of objects");
  std::uint64_t offset = 0;
  for (const Json& element : listed) {
    if (!element.is_string()) throw Error(std::string(kLabel) + " objects is not a list of objects");
    const auto found = forms.find(element.get_ref<const std::string&>());
    if (found == forms.end()) throw Error(std::string(kLabel) + " holds an object the release does not list");
    // The chunk is copied, so a Pack does not depend on the file lists. Stored sizes 100 and 50
    // give offsets 0 and 100, and the pack must be 150 bytes.
    pack.objects.push_back(PackedObject{*found->second, offset});
    offset += pack.objects.back().storedSize();
    // Stops a long list as soon as it exceeds the pack, which also keeps offset from overflowing;
    // the check below then throws.
    if (offset > pack.object.size) break;
  }
  if (offset != pack.object.size) throw Error(std::string(kLabel) + " size differs from its objects");
  return pack;
}

}  // namespace

const std::string& installFormSha256(const Chunk& chunk) { return chunk.zstd ? chunk.zstd->sha256 : chunk.sha256; }

std::vector<Pack> parsePacks(const Json& document, const std::vector<const std::vector<FileEntry>*>& fileLists) {
  const auto member = document.find("packs");
  if (member == document.end()) return {};
  if (!member->is_array()) throw Error(std::string(kLabel) + "s is not an array");
  const auto forms = packableForms(fileLists);
  std::vector<Pack> packs;
  for (const Json& element : *member) {
    if (!element.is_object()) throw Error(std::string(kLabel) + " is not an object");
    packs.push_back(parsePack(element, forms));
  }
  return packs;
}

}  // namespace ulvenor::boot

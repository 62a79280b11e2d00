/*
 * Joins small stored objects into larger ones and describes them for the manifest. The chunks of
 * all file lists are first reduced to distinct install forms, which a writer then appends to a
 * buffer in that order. A closed buffer is stored under its own digest, with the list of the
 * objects in it. The chunks and any encodings must already be in the store and attached to the
 * files, since the forms are read back from there.
 */
#include "tools/publish/object_packing.h"

#include <set>

#include "base/error.h"
#include "platform/files.h"
#include "release/digest.h"
#include "release/object_packs.h"

namespace ulvenor::boot::publish {

namespace {

struct InstallForm {
  std::string sha256;
  std::uint64_t size = 0;
};

// The forms an install fetches of the chunks a pack may hold, each once.
std::vector<InstallForm> packableForms(const std::vector<const std::vector<StoredFile>*>& fileLists) {
  std::vector<InstallForm> forms;
  std::set<std::string> seen;
  for (const auto* files : fileLists) {
    for (const StoredFile& file : *files) {
      for (const StoredChunk& chunk : file.chunks) {
        const InstallForm form = chunk.zstd ? InstallForm{chunk.zstd->sha256, chunk.zstd->size}
                                            : InstallForm{chunk.sha256, chunk.size};
        // Both sizes must be within the limit, so a large chunk stays out even when it compresses
        // to a small form.
        if (chunk.size > kMaxPackedChunk || form.size > kMaxPackedChunk) continue;
        if (seen.insert(form.sha256).second) forms.push_back(form);
      }
    }
  }
  return forms;
}

class PackWriter {
 public:
  explicit PackWriter(ObjectStore& store) : store_(store) {}

  void add(const InstallForm& form) {
    // Closing comes before the append: with 7 MiB held, a 2 MiB object starts a new pack rather
    // than making one of 9 MiB.
    if (!bytes_.empty() && bytes_.size() + form.size > kPackMaximum) close();
    std::string object = readFile(store_.pathOf(form.sha256), form.size);
    if (object.size() != form.size || sha256Hex(object) != form.sha256) {
      throw Error("object " + form.sha256 + " in the tree is not the one its name says; run verify");
    }
    bytes_ += object;
    objects_.push_back(form.sha256);
    // Tested after the append, so the object whose digest starts with "0" is the last of its pack.
    // About one digest in sixteen does, which usually ends a pack soon after the minimum.
    if (bytes_.size() >= kPackMinimum && form.sha256.front() == '0') close();
  }

  std::vector<PackListing> finish() {
    // The remainder becomes a pack even below kPackMinimum; with no forms at all there is no pack.
    if (!bytes_.empty()) close();
    return std::move(packs_);
  }

 private:
  void close() {
    PackListing pack{sha256Hex(bytes_), bytes_.size(), std::move(objects_)};
    store_.put(pack.sha256, bytes_);
    packs_.push_back(std::move(pack));
    // The buffers start the next pack empty; `objects_` was moved from and needs the clear to be
    // in a known state.
    bytes_.clear();
    objects_.clear();
  }

  ObjectStore& store_;
  std::string bytes_;
  std::vector<std::string> objects_;
  std::vector<PackListing> packs_;
};

}  // namespace

std::vector<PackListing> writePacks(const std::vector<const std::vector<StoredFile>*>& fileLists,
                                    ObjectStore& store) {
  PackWriter writer(store);
  for (const InstallForm& form : packableForms(fileLists)) writer.add(form);
  return writer.finish();
}

Json packsJson(const std::vector<PackListing>& packs) {
  Json list = Json::array();
  for (const PackListing& pack : packs) {
    list.push_back({{"sha256", pack.sha256}, {"size", pack.size}, {"objects", pack.objects}});
  }
  return list;
}

}  // namespace ulvenor::boot::publish

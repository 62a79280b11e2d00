// Which file of earlier releases a file at a new path was likely renamed or
// moved from, so that it still gets a delta: releases put versions into
// file names ("llama.b10361.dll" became "llama.v0.4.0.dll") and folder
// names ("app-1.0.0/" became "app-1.0.1/").
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot::publish {

class RenameSources {
 public:
  // A file of an earlier release that the new release no longer lists;
  // added newest release first. The entry must outlive this object.
  void add(const FileEntry& gone);

  // The gone file a file at `path` most likely was: one of the same name,
  // in the folder whose last components most match its own (a tree moved
  // into a folder named by a version); else one in the same folder with the
  // same extension whose name starts with the same 4 or more characters,
  // the longest shared start winning (a version in the name). The first
  // added among equals; null when none qualifies.
  const FileEntry* likeliestFormerSelf(std::string_view path) const;

 private:
  std::map<std::string_view, std::vector<const FileEntry*>, std::less<>> byName_;
  std::map<std::string_view, std::vector<const FileEntry*>, std::less<>> byFolder_;
};

}  // namespace ulvenor::boot::publish

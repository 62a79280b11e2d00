/*
 * Indexes files gone from earlier releases by name and by exact folder, then picks the one a new
 * path most resembles. The folder index is consulted only when no gone file has the same name.
 * Both maps hold views and pointers into the caller's entries, and the order of add calls settles
 * ties.
 */
#include "tools/publish/rename_sources.h"

#include <algorithm>
#include <cstddef>

namespace ulvenor::boot::publish {
namespace {

// "a1.dll" and "a2.dll" share too little to be one file renamed.
constexpr std::size_t kLeastSharedStart = 4;

struct PathParts {
  std::string_view folder, name, extension;
};

// "lib/llama.b1.dll" gives folder "lib", name "llama.b1.dll" and extension ".dll", which keeps its
// dot. Without a slash the folder is empty; without a dot the extension is. The parts are views
// into `path`.
PathParts partsOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  PathParts parts;
  parts.folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  parts.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = parts.name.rfind('.');
  parts.extension = dot == std::string_view::npos ? std::string_view() : parts.name.substr(dot);
  return parts;
}

std::size_t sharedStart(std::string_view a, std::string_view b) {
  // Passing both end iterators stops the comparison at the end of the shorter name.
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// How many last folder components two folders have in common.
std::size_t sharedLastFolders(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  while (!a.empty() && !b.empty()) {
    const std::size_t slashA = a.rfind('/'), slashB = b.rfind('/');
    const std::string_view lastA = slashA == std::string_view::npos ? a : a.substr(slashA + 1);
    const std::string_view lastB = slashB == std::string_view::npos ? b : b.substr(slashB + 1);
    if (lastA != lastB) break;
    ++shared;
    a = slashA == std::string_view::npos ? std::string_view() : a.substr(0, slashA);
    b = slashB == std::string_view::npos ? std::string_view() : b.substr(0, slashB);
  }
  return shared;
}

// The candidate with the highest score above zero; the first among equals.
template <typename Score>
const FileEntry* best(const std::vector<const FileEntry*>& candidates, Score score) {
  const FileEntry* chosen = nullptr;
  std::size_t highest = 0;
  for (const FileEntry* candidate : candidates) {
    const std::size_t value = score(*candidate);
    // Strictly greater, so a later equal never displaces an earlier candidate and a score of 0 is
    // never chosen.
    if (value > highest) {
      chosen = candidate;
      highest = value;
    }
  }
  return chosen;
}

}  // namespace

void RenameSources::add(const FileEntry& gone) {
  const PathParts parts = partsOf(gone.path);
  byName_[parts.name].push_back(&gone);
  byFolder_[parts.folder].push_back(&gone);
}

const FileEntry* RenameSources::likeliestFormerSelf(std::string_view path) const {
  const PathParts now = partsOf(path);
  if (const auto named = byName_.find(now.name); named != byName_.end()) {
    // The added 1 lets a file of the same name qualify even when no folder matches. For
    // "v2/lib/x.dll", the old "v1/lib/x.dll" scores 2 and "v1/bin/x.dll" scores 1.
    return best(named->second,
                [&](const FileEntry& old) { return 1 + sharedLastFolders(now.folder, partsOf(old.path).folder); });
  }
  const auto folder = byFolder_.find(now.folder);
  if (folder == byFolder_.end()) return nullptr;
  return best(folder->second, [&](const FileEntry& old) -> std::size_t {
    const PathParts before = partsOf(old.path);
    if (before.extension != now.extension) return 0;
    // "llama.b10361.dll" and "llama.v0.4.0.dll" share "llama.", a score of 6.
    const std::size_t shared = sharedStart(now.name, before.name);
    return shared >= kLeastSharedStart ? shared : 0;
  });
}

}  // namespace ulvenor::boot::publish

// Turns a verified release manifest into version and component directories
// with as little transfer as possible: plan what is missing, reuse bytes that
// installed files already hold, check the disk, build beside the final place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "engine/fetch_plan.h"
#include "release/release_manifest.h"
#include "state/install_state.h"
#include "state/layout.h"
#include "transfer/downloader.h"
#include "transfer/file_assembly.h"

namespace ulvenor::boot {

// Whole files a build copies from installed files, by digest: the files that
// should hold each one's bytes, tried in turn.
using WholeFileCopies = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;

// Refers into the manifest it was planned from and must not outlive it.
struct BuildPlan {
  std::vector<std::reference_wrapper<const Component>> components;  // to build, manifest order
  bool buildVersionDir = false;
  std::vector<Chunk> missing;  // not in the cache, each hash once, first-met order
  std::uint64_t missingBytes = 0;  // their plain size
  // How to fetch them; empty until chooseFetches.
  std::vector<FetchItem> fetches;
  // Bytes on the wire: of the missing chunks, compressed where published, and
  // after chooseFetches of the chosen items.
  std::uint64_t downloadBytes = 0;
  std::uint64_t installBytes = 0;
  // The release planned from; none for a plan made of missing objects only.
  const ReleaseManifest* release = nullptr;
  // Objects this run put into the cache and checked over the bytes it wrote,
  // copied out of installed files or downloaded: the build moves them into
  // place without reading them again.
  std::set<std::string, std::less<>> verified;
  // Files the build copies straight from installed versions and components;
  // their chunks are not in `missing`.
  WholeFileCopies copies;
  // Objects that the download writes straight into the staging trees, by
  // digest (VersionBuilder::prepareStaging): files of one chunk, and the
  // pieces of files of several; and of those the ones it wrote there, each
  // checked over the bytes written.
  Downloader::Deliveries deliveries;
  std::set<std::string, std::less<>> delivered;
};

// What a build tells its caller and asks of it; either may be empty.
struct BuildCallbacks {
  // Bytes of files placed so far, before each file and after the last. A
  // caller that watches for cancel requests sets the build's token here.
  std::function<void(std::uint64_t placed)> progress;
  // Brings objects found damaged during the build once more.
  ObjectRefetch refetch;
};

class VersionBuilder {
 public:
  VersionBuilder(const Layout& layout, const InstallState& state, std::string platform)
      : layout_(layout), state_(state), platform_(std::move(platform)) {}

  BuildPlan plan(const ReleaseManifest& manifest, const std::filesystem::path& objectsDir) const;
  // Takes out of plan.missing the chunks that the build needs only as whole
  // files of their own and that files of installed versions and components
  // hold: the build copies those files, with no stop in the cache
  // (plan.copies). Their bytes leave missingBytes and downloadBytes.
  void planCopies(BuildPlan& plan) const;
  // Seeds missing objects from files of installed versions and components,
  // and from what an earlier build of the planned directories left behind,
  // and shrinks plan.missing and plan.downloadBytes accordingly.
  void reuse(BuildPlan& plan, const std::filesystem::path& objectsDir, const CancelToken& cancel) const;
  // Chooses how to fetch plan.missing (deltas against installed files where
  // cheaper) into plan.fetches, and sets plan.downloadBytes to their cost.
  void chooseFetches(BuildPlan& plan) const;
  // Lists in plan.deliveries what the download may write into the staging
  // trees itself: files of one chunk that it fetches (plain, compressed or
  // by a delta) and whose object no other file needs, and the pieces of
  // files of several chunks that it fetches all of, none of which another
  // file needs, when no delta makes the file. Empties and makes the staging
  // tree, with its folders, of each directory that has such files, and
  // creates each file to be written piece by piece. Call after reuse, which
  // takes what an earlier build left there. Throws as makeStagingTree does,
  // and Error when a file cannot be created.
  void prepareStaging(BuildPlan& plan) const;
  void build(const ReleaseManifest& manifest, const BuildPlan& plan, const std::filesystem::path& objectsDir,
             const CancelToken& cancel, const BuildCallbacks& callbacks = {}) const;

 private:
  using InstalledFileListVisitor =
      std::function<void(const std::vector<FileEntry>& files, const std::filesystem::path& directory)>;
  // Calls visit with the file list and directory of each installed version
  // (with a stored manifest) and each installed component.
  void forEachInstalledFileList(const InstalledFileListVisitor& visit) const;
  // Files of installed versions and components by digest and size.
  ReferenceFinder installedFiles() const;

  const Layout& layout_;
  const InstallState& state_;
  std::string platform_;
};

// Objects that are each one whole file and needed by no other file of a build.
using SoleWholeFileObjects = std::set<std::string, std::less<>>;

// The whole-file objects that exactly one file among the lists needs: the
// object of a one-chunk file no other file uses, and the file digest of a
// file of several chunks that no other file has.
SoleWholeFileObjects soleWholeFileObjects(const std::vector<const std::vector<FileEntry>*>& fileLists);

// The files of several chunks whose whole-file objects the build would move
// into place if the cache held them (needed by no other file, and not made by
// a delta): those a download may build as their chunks arrive.
std::vector<const FileEntry*> filesToBuildEarly(const BuildPlan& plan);

// Where a build takes whole files from, besides assembling them out of the cache.
struct WholeFileSources {
  // Whole-file objects (one chunk, or what a delta made) that a file takes
  // the place of in the cache instead of a copy; they go back into the cache
  // when the build does not complete.
  SoleWholeFileObjects movable;
  // Of those, the ones this run wrote and checked: moved unread.
  SoleWholeFileObjects checked;
  // One-chunk files copied from installed files instead.
  WholeFileCopies copies;
  // Objects the download wrote into the staging tree, each checked over the
  // bytes written: a file of one chunk, or a piece of a file of several.
  // Files all of whose pieces are there are in place.
  std::set<std::string, std::less<>> delivered;
};

// Empties stagingPathFor(target) and makes it and the folders of `files` in
// it; returns its path. Throws "refusing to write outside the install
// directory: <path>" when target or the tree is not inside root (a link on
// the way), and what the file system throws.
std::filesystem::path makeStagingTree(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                                      const std::filesystem::path& target);

// Assembles `files` under stagingPathFor(target), taking whole files from
// `sources` where they say so, then moves the result onto target. The staging
// tree is made afresh, unless `sources` says files were delivered into it
// (made by makeStagingTree before the download). The cancel token is checked
// between files.
void buildDirectory(const std::filesystem::path& root, const std::vector<FileEntry>& files,
                    const std::filesystem::path& target, const std::filesystem::path& objectsDir,
                    const CancelToken& cancel, const WholeFileSources& sources = {},
                    const BuildCallbacks& callbacks = {});

// Throws "not enough disk space: ..." when the volume holding root (or its
// nearest existing ancestor) has fewer than bytes + 64 MiB available.
void ensureDiskSpace(const std::filesystem::path& root, std::uint64_t bytes);

// The pure rule behind ensureDiskSpace, for the given available byte count.
void checkDiskSpace(std::uint64_t needed, std::uint64_t available);

}  // namespace ulvenor::boot

// Files of several chunks built into whole-file objects in the cache while
// the rest of a download still runs, on a thread of their own: the build then
// moves each into place instead of reading, hashing and writing it again
// once the download is over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot {

class EarlyAssembly {
 public:
  // `files` (of several chunks each; they must outlive this) are built as
  // soon as the cache holds all their chunks: those in `coming` once the
  // download reports them, the others, which the cache holds already, at
  // once. Starts the thread, unless there is nothing to build (or the system
  // refuses one: the build then assembles them all).
  EarlyAssembly(std::filesystem::path objectsDir, std::vector<const FileEntry*> files,
                const std::set<std::string, std::less<>>& coming);
  // Stops after the file being built, if finish() was not called.
  ~EarlyAssembly();
  EarlyAssembly(const EarlyAssembly&) = delete;
  EarlyAssembly& operator=(const EarlyAssembly&) = delete;

  // The cache now holds the object, checked against its digest. Safe from
  // any thread; never throws (a file not built early is built later).
  void objectReady(const std::string& sha256) noexcept;
  // Builds what is ready and waits for it. Returns the whole-file objects
  // made, each checked over the bytes written.
  std::set<std::string, std::less<>> finish();

 private:
  // Notes one more chunk of each file waiting for it; under the lock.
  void arrived(const std::string& sha256);
  void run();

  const std::filesystem::path objectsDir_;
  const std::vector<const FileEntry*> files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> waiting_;  // chunk -> files that need it
  std::vector<std::size_t> chunksLeft_;                                   // per file, distinct chunks
  std::deque<std::size_t> ready_;
  std::set<std::string, std::less<>> made_;
  bool finishing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ulvenor::boot

/*
 * Counts down the chunks each file still waits for and hands complete files to one worker thread,
 * which builds them one at a time. The constructor fills the tables, objectReady() moves files
 * into ready_ as chunks arrive, and finish() lets the worker empty that queue, while the
 * destructor alone drops what is still queued. mutex_ guards the tables, the queue and both flags
 * once the thread runs.
 */
#include "engine/early_assembly.h"

#include <system_error>

#include "transfer/file_assembly.h"

namespace ulvenor::boot {

EarlyAssembly::EarlyAssembly(std::filesystem::path objectsDir, std::vector<const FileEntry*> files,
                             const std::set<std::string, std::less<>>& coming)
    : objectsDir_(std::move(objectsDir)), files_(std::move(files)), chunksLeft_(files_.size(), 0) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::set<std::string_view> distinct;
    for (const Chunk& chunk : files_[i]->chunks) {
      // Counts a repeated chunk once, as its arrival does: chunks A, B, A, all coming, give a
      // count of 2.
      if (!coming.contains(chunk.sha256) || !distinct.insert(chunk.sha256).second) continue;
      waiting_[chunk.sha256].push_back(i);
      ++chunksLeft_[i];
    }
    if (chunksLeft_[i] == 0) ready_.push_back(i);
  }
  if (files_.empty()) return;
  try {
    // Starts last, so the tables above could be filled without the lock.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: the build assembles every file, as it always could.
  }
}

EarlyAssembly::~EarlyAssembly() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EarlyAssembly::objectReady(const std::string& sha256) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      arrived(sha256);
    }
    changed_.notify_all();
  } catch (...) {
    // The file waits for the build, which assembles it as ever.
  }
}

void EarlyAssembly::arrived(const std::string& sha256) {
  const auto found = waiting_.find(sha256);
  if (found == waiting_.end()) return;
  for (std::size_t file : found->second) {
    if (--chunksLeft_[file] == 0) ready_.push_back(file);
  }
  // A second report of the same digest then finds nothing, and no count drops below zero.
  waiting_.erase(found);
}

std::set<std::string, std::less<>> EarlyAssembly::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return made_;
}

void EarlyAssembly::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || finishing_ || !ready_.empty(); });
    // stopping_ wins over queued files; finishing_ ends the loop only once ready_ is empty. Files
    // still short of a chunk are left to the build.
    if (stopping_ || ready_.empty()) return;
    const FileEntry& file = *files_[ready_.front()];
    ready_.pop_front();
    // Files of equal content share one object, so the second is skipped.
    if (made_.contains(file.sha256)) continue;
    // Building takes long; without the lock, objectReady() need not wait for it.
    lock.unlock();
    const bool made = makeWholeFileObject(file, objectsDir_);
    lock.lock();
    if (made) made_.insert(file.sha256);
  }
}

}  // namespace ulvenor::boot

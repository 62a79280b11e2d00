#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/work_pool.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

constexpr std::size_t kBlockSize = 65536;
constexpr std::chrono::milliseconds kRetryInterval{10};
// Flushes wait for the disk, not for a processor: more of them than cores
// wait together.
constexpr unsigned kFlushThreads = 8;

}  // namespace

std::filesystem::path temporaryPathFor(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

void createDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw SystemError("cannot create the folder " + pathToUtf8(directory) + ": " + errorCodeText(error), error);
}

std::string readFile(const std::filesystem::path& path, std::uint64_t limit) {
  FilePtr file = openFile(path, "rb");
  if (!file) throw Error("cannot read " + pathToUtf8(path));
  std::string content;
  std::vector<char> block(kBlockSize);
  for (;;) {
    std::size_t count = std::fread(block.data(), 1, block.size(), file.get());
    content.append(block.data(), count);
    if (content.size() > limit) throw Error(pathToUtf8(path) + " is larger than expected");
    if (count < block.size()) break;
  }
  if (std::ferror(file.get())) throw Error("cannot read " + pathToUtf8(path));
  return content;
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  createDirectories(path.parent_path());
  const std::filesystem::path temporary = temporaryPathFor(path);
  const std::string failure = "cannot write " + pathToUtf8(temporary);
  {
    FilePtr file = openFile(temporary, "wb");
    if (!file) throw Error(failure);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) throw Error(failure);
    if (std::fflush(file.get()) != 0) throw Error(failure);
    // Without this the rename can reach the disk before the data does, and a
    // power loss leaves an empty file under the final name.
    if (!flushToDisk(file.get())) throw Error(failure);
    if (std::fclose(file.release()) != 0) throw Error(failure);
  }
  renameReplacing(temporary, path);
}

void writeFileAtomicRetrying(const std::filesystem::path& path, std::string_view bytes,
                             std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    try {
      writeFileAtomic(path, bytes);
      return;
    } catch (const SystemError&) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::error_code ignored;
        std::filesystem::remove(temporaryPathFor(path), ignored);
        throw;
      }
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

void copyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  // Opening the destination for writing would empty a source that is the same file.
  if (sameFile(source, destination)) return;
  FilePtr input = openFile(source, "rb");
  FilePtr output = input ? openFile(destination, "wb") : nullptr;
  if (!input || !output) {
    throw Error("cannot copy " + pathToUtf8(source) + " to " + pathToUtf8(destination));
  }
  std::vector<char> block(kBlockSize);
  for (;;) {
    std::size_t count = std::fread(block.data(), 1, block.size(), input.get());
    if (std::fwrite(block.data(), 1, count, output.get()) != count) {
      throw Error("cannot write " + pathToUtf8(destination));
    }
    if (count < block.size()) break;
  }
  // Copies are renamed into place (the bootstrapper's own copy, the state
  // backup), so their bytes must be on the disk first.
  if (std::ferror(input.get()) || std::fflush(output.get()) != 0 || !flushToDisk(output.get())) {
    throw Error("cannot copy " + pathToUtf8(source));
  }
}

void flushFilesToDisk(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return;
  std::atomic<std::size_t> next{0};
  WorkPool pool(static_cast<unsigned>(std::min<std::size_t>(files.size(), kFlushThreads)));
  for (unsigned i = 0; i < pool.threads(); ++i) {
    pool.submit([&] {
      for (std::size_t index = next++; index < files.size(); index = next++) {
        FilePtr file = openFile(files[index], "r+b");
        if (!file || !flushToDisk(file.get()) || std::fclose(file.release()) != 0) {
          next = files.size();  // the others stop at their next file
          throw Error("cannot write " + pathToUtf8(files[index]));
        }
      }
    });
  }
  pool.wait();
}

}  // namespace ulvenor::boot

#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/error.h"
#include "base/work_pool.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

// Flushes wait for the disk, not for a processor: more of them than cores
// wait together.
constexpr unsigned kFlushThreads = 8;

}  // namespace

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

// Fetches a list of objects through the Downloader and the WinHTTP session and
// reports the time. Usage:
//   download_bench OBJECTS_URL LIST_FILE CACHE_DIR [WORKERS]
// LIST_FILE holds one "sha256 size" pair per line; OBJECTS_URL ends in "/".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transfer/downloader.h"

using namespace ulvenor::boot;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download_bench OBJECTS_URL LIST_FILE CACHE_DIR [WORKERS]\n");
    return 2;
  }
  std::vector<Chunk> chunks;
  std::ifstream list(argv[2]);
  Chunk chunk;
  std::uint64_t total = 0;
  while (list >> chunk.sha256 >> chunk.size) {
    chunks.push_back(chunk);
    total += chunk.size;
  }
  unsigned workers = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 6;
  try {
    Downloader downloader(argv[1], pathFromUtf8(argv[3]), workers);
    CancelToken cancel;
    auto start = std::chrono::steady_clock::now();
    downloader.fetchAll(chunks, cancel, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("objects %zu bytes %llu workers %u seconds %.3f MiB/s %.1f\n", chunks.size(),
                static_cast<unsigned long long>(total), workers, seconds, total / 1048576.0 / seconds);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download_bench: %s\n", error.what());
    return 1;
  }
}

// SHA-256 throughput of each block compression this processor runs, side by
// side in one run on the same buffer, with each one's ratio to the portable code.
// Usage: sha256_bench [MIB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/sha256_compress.h"
#include "base/sha256_stream.h"

using namespace ulvenor::boot;

namespace {

// Best of three passes, in MiB/s, hashed in 1 MiB pieces as the downloader feeds it.
double mebibytesPerSecond(Sha256Compress compress, const std::vector<unsigned char>& buffer) {
  constexpr std::size_t kPiece = 1 << 20;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    Sha256Stream stream(compress);
    for (std::size_t offset = 0; offset < buffer.size(); offset += kPiece) stream.update(buffer.data() + offset, kPiece);
    unsigned char digest[kSha256DigestSize];
    stream.finish(digest);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(buffer.size() >> 20) / seconds.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::vector<unsigned char> buffer(mebibytes << 20);
  std::mt19937 random(7);
  for (auto& byte : buffer) byte = static_cast<unsigned char>(random());

  const double portable = mebibytesPerSecond(&sha256CompressPortable, buffer);
  std::printf("portable        %8.1f MiB/s  1.00x\n", portable);
  const struct {
    const char* name;
    Sha256Compress compress;
  } others[] = {{"avx2+bmi2", sha256Avx2Compress()}, {"sha extensions", sha256ShaExtensionCompress()}};
  for (const auto& other : others) {
    if (other.compress == nullptr) {
      std::printf("%-15s not run by this processor\n", other.name);
      continue;
    }
    const double speed = mebibytesPerSecond(other.compress, buffer);
    std::printf("%-15s %8.1f MiB/s  %.2fx\n", other.name, speed, speed / portable);
  }
  return 0;
}

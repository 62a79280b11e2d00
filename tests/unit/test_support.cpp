/*
 * Gives the unit tests scratch directories, raw file access and repeatable test data. Files are
 * opened in binary mode, so line ends and sizes stay exact on Windows too. Tests build on the
 * temporary directory, whose content goes away with its object.
 */
#include "tests/unit/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "release/digest.h"

namespace ulvenor::boot::testing {

TempDir::TempDir() {
  // The counter keeps names apart when two directories get the same clock value, and being atomic
  // it does so across threads.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("ulvenor-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

// The product's own removal: it gives up on what stays (a log this process
// still holds open, say) where std::filesystem::remove_all can keep finding a
// deleted file under Wine and never return.
TempDir::~TempDir() { removeTree(path_); }

std::string randomBytes(std::size_t count, std::uint32_t seed, unsigned alphabet) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each platform.
  // alphabet must not be 0.
  for (auto& byte : bytes) byte = static_cast<char>(generator() % alphabet);
  return bytes;
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write test file");
}

std::string readText(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, not an exception.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

FileEntry fileOfParts(const std::string& path, const std::vector<std::string>& parts) {
  FileEntry entry;
  entry.path = path;
  std::string whole;
  for (const std::string& part : parts) {
    // Parts "ab" and "c" give chunks of 2 and 1 bytes and an entry of size 3.
    entry.chunks.push_back(Chunk{sha256Hex(part), part.size(), std::nullopt});
    whole += part;
  }
  entry.size = whole.size();
  entry.sha256 = sha256Hex(whole);
  return entry;
}

}  // namespace ulvenor::boot::testing

// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <exception>
#include <string>
#include <vector>

#include "release/file_entry.h"

namespace ulvenor::boot::testing {

// Body of a child process started by a test (see test_main.cpp).
using ChildBody = int (*)(const std::vector<std::string>& args);
struct ChildRegistration {
  ChildRegistration(const char* name, ChildBody body);
};
#define ULVENOR_TEST_CHILD(name)                                                  \
  static int name##_child(const std::vector<std::string>& args);                  \
  static ::ulvenor::boot::testing::ChildRegistration name##_registration(#name, name##_child); \
  static int name##_child(const std::vector<std::string>& args)

// A fresh empty directory, removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The message of what `fn` throws, or "(no failure)".
template <typename Fn>
std::string failureOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// The platform name the tests' releases are published for.
inline const std::string kTestPlatform = "win-x86_64";

void writeText(const std::filesystem::path& path, std::string_view text);
std::string readText(const std::filesystem::path& path);
// `count` bytes, the same for the same seed. With the whole alphabet they do
// not compress; a smaller one (bytes below `alphabet`) makes them compressible.
std::string randomBytes(std::size_t count, std::uint32_t seed, unsigned alphabet = 256);
// A file entry made of the given chunks (plain, no encoded forms), with the
// size and digest of their concatenation.
FileEntry fileOfParts(const std::string& path, const std::vector<std::string>& parts);

}  // namespace ulvenor::boot::testing

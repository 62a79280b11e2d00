/*
 * Covers reading a file through MappedFile and writing one through MappedOutputFile. An output is
 * created with its final size, filled through bytes() and complete once the object is gone, so the
 * tests close it in an inner scope before they read the file back. Empty files and paths that
 * cannot be opened are checked for both classes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"
#include "platform/mapped_file.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Uses the span's length, so zero bytes inside the content are kept.
std::string asText(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(MappedFile, ViewsTheWholeFile) {
  testing::TempDir dir;
  std::string content(300000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that pages differ. Byte 0
  // is 0, while byte 4096 is 28672 + 16, which leaves 16 in a char. A view with swapped or
  // repeated pages would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  testing::writeText(dir.path() / "input", content);
  MappedFile mapped(dir.path() / "input");
  EXPECT_EQ(asText(mapped.bytes()), content);
}

TEST(MappedFile, EmptyFileGivesAnEmptyView) {
  testing::TempDir dir;
  testing::writeText(dir.path() / "empty", "");
  MappedFile mapped(dir.path() / "empty");
  EXPECT_TRUE(mapped.bytes().empty());
}

TEST(MappedFile, MissingFileIsNamedWithTheSystemsReason) {
  testing::TempDir dir;
  std::string message = testing::failureOf([&] { MappedFile mapped(dir.path() / "missing"); });
  EXPECT_EQ(message.rfind("cannot map ", 0), 0u) << message;
  EXPECT_NE(message.find("missing: "), std::string::npos) << message;
  // Something must follow the colon, but its wording belongs to the system and is not compared.
  EXPECT_GT(message.size(), message.find("missing: ") + std::strlen("missing: ")) << message;
}

TEST(MappedOutputFile, WrittenBytesReachTheFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "output";
  // 56 bytes against the 11 new ones: a file that was not cut to size would keep an old tail.
  testing::writeText(target, "an older and longer content that must disappear entirely");
  const std::string content = "fresh bytes";
  {
    MappedOutputFile output(target, content.size());
    ASSERT_EQ(output.bytes().size(), content.size());
    std::memcpy(output.bytes().data(), content.data(), content.size());
    output.flushToDisk();
  }
  EXPECT_EQ(testing::readText(target), content);
}

TEST(MappedOutputFile, KeepsItsSizeWhenPartlyWritten) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "output";
  {
    MappedOutputFile output(target, 1u << 20);
    // Only 10 of 1048576 bytes are written; the file must keep the full size it was created with.
    std::fill_n(output.bytes().data(), 10, static_cast<unsigned char>('x'));
  }
  EXPECT_EQ(fs::file_size(target), 1u << 20);
  EXPECT_EQ(testing::readText(target).substr(0, 10), std::string(10, 'x'));
}

TEST(MappedOutputFile, EmptyFileHasNoMapping) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "empty";
  testing::writeText(target, "replaced");
  {
    MappedOutputFile output(target, 0);
    EXPECT_TRUE(output.bytes().empty());
    // Flushing must also work when there is no view to flush.
    output.flushToDisk();
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(MappedOutputFile, MissingDirectoryIsNamedWithTheSystemsReason) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "no such folder" / "output";
  std::string message = testing::failureOf([&] { MappedOutputFile output(target, 10); });
  EXPECT_EQ(message.rfind("cannot create ", 0), 0u) << message;
  EXPECT_NE(message.find("output: "), std::string::npos) << message;
}

}  // namespace
}  // namespace ulvenor::boot

/*
 * Checks the sharing rules of a mapped input on Windows by opening and deleting the file from
 * outside while a MappedFile holds it, and again after it is gone.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/mapped_file.h"
#include "platform/scoped_handle_win.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

// A mapped input cannot change under its reader: writers and deleters are refused.
TEST(MappedFile, OthersCannotWriteOrDeleteWhileMapped) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "input";
  testing::writeText(path, "content");
  {
    MappedFile mapped(path);
    // The request itself shares reading and writing, so the refusal comes from how the mapping
    // holds the file.
    UniqueHandle writer = adoptHandle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(writer);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    UniqueHandle reader = adoptHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(reader);
  }
  // The mapping has ended with the scope, so nothing blocks the deletion now.
  EXPECT_TRUE(DeleteFileW(path.c_str()));
}

}  // namespace
}  // namespace ulvenor::boot

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A volatile access, so that the page is touched where the test says.
unsigned char touch(unsigned char* byte, bool write) {
  volatile unsigned char* place = byte;
  if (write) *place = 'y';
  return *place;
}

// A file shortened by someone else under a view: the pages past its new end
// fault. The view reads zeros from there instead of ending the process, and
// reports the failure with the file's name.
TEST(GuardedViews, PagesLostUnderTheViewReadAsZerosAndAreReported) {
  struct Case {
    std::string name;
    bool output;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"input", false, "cannot read "}, {"output", true, "cannot write "}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / c.name;
    testing::writeText(path, std::string(3 * kPage, 'x'));
    std::unique_ptr<MappedFile> input;
    std::unique_ptr<MappedOutputFile> output;
    unsigned char* bytes = nullptr;
    std::function<void()> throwIfFailed;
    if (c.output) {
      output = std::make_unique<MappedOutputFile>(path, 3 * kPage);
      bytes = output->bytes().data();
      bytes[0] = 'x';
      throwIfFailed = [&] { output->flushToDisk(); };
    } else {
      input = std::make_unique<MappedFile>(path);
      bytes = const_cast<unsigned char*>(input->bytes().data());
      throwIfFailed = [&] { input->throwIfFailed(); };
    }
    EXPECT_EQ(testing::failureOf(throwIfFailed), "(no failure)");

    fs::resize_file(path, kPage);
    EXPECT_EQ(touch(bytes, false), 'x');
    EXPECT_EQ(touch(bytes + 2 * kPage + 5, c.output), c.output ? 'y' : 0);
    EXPECT_EQ(touch(bytes + kPage, false), 0);

    const std::string message = testing::failureOf(throwIfFailed);
    EXPECT_EQ(message.rfind(c.error + path.string() + ": ", 0), 0u) << message;
    EXPECT_GT(message.size(), c.error.size() + path.string().size() + 2) << message;
  }
}

}  // namespace
}  // namespace ulvenor::boot

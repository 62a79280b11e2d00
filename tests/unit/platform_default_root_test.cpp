/*
 * Checks how the install root is found: from LOCALAPPDATA by default, or from the --root option.
 * The tests change the environment of their own process through a guard object that puts the old
 * value back, so they do not affect each other. Failures are compared by their message, since an
 * empty value must be reported and not used as a path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/options.h"
#include "platform/default_root.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/layout.h"
#include "tests/unit/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;

constexpr const char* kNoFolder = "cannot find the user's program folder";

// Sets (or with no value removes) a variable of this process; the old value
// comes back when the object dies.
class ScopedVariable {
 public:
  // The old value has to be read before set() overwrites it.
  ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    Environment environment = currentEnvironment();
    auto found = environment.find(name_);
    if (found != environment.end()) old_ = found->second;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // A null value deletes the variable. The temporary wide strings live until the call returns.
    SetEnvironmentVariableW(toWide(name_).c_str(), value ? toWide(*value).c_str() : nullptr);
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  // No value means the variable did not exist, so the destructor removes it again instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

// The folder as UTF-8 text, or the failure's message.
std::string programsFolderOrFailure() {
  // Turns both outcomes into text, so one table column can hold either a folder or a message.
  try {
    return pathToUtf8(programsUnderLocalAppData());
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

TEST(ProgramsUnderLocalAppData, AnEmptyVariableCountsAsUnset) {
  testing::TempDir dir;
  // This folder is never created: the lookup must succeed without it.
  const std::string local = pathToUtf8(dir.path() / "Local");
  const struct {
    const char* label;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"unset", std::nullopt, kNoFolder},
      {"empty", std::string(), kNoFolder},
      {"set", local, pathToUtf8(pathFromUtf8(local) / "Programs")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Restored at the end of each round, before the next case reads the old value.
    ScopedVariable variable("LOCALAPPDATA", c.value);
    EXPECT_EQ(programsFolderOrFailure(), c.expected);
  }
}

#ifndef _WIN32
// Outside Windows the variable is the only source of the default root.
TEST(DefaultRoot, EmptyLocalAppDataIsNoFolder) {
  ScopedVariable variable("LOCALAPPDATA", std::string());
  EXPECT_EQ(failureOf([] { defaultRoot(); }), kNoFolder);
}
#endif

TEST(ResolveRoot, AnEmptyRootIsRefusedInWords) {
  Options options;
  options.root = "";
  EXPECT_EQ(failureOf([&] { resolveRoot(options.root); }), "the install directory given with --root is empty");
}

}  // namespace
}  // namespace ulvenor::boot

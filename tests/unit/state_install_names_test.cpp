// Version and component names read from install.json become directories under
// the root, so a name that is not a single safe path component reads as absent.
#include <gtest/gtest.h>

#include <string>

#include "state/install_state.h"

namespace ulvenor::boot {
namespace {

const char* const kHostileNames[] = {
    "../../../../windows/system32",
    "..",
    "sub/dir",
    "sub\\dir",
    "C:",
    "C:\\Windows",
    ".hidden",
    "CON",
    "trailing.",
    "with space",
    "\xc3\x84",
    "0123456789012345678901234567890123456789012345678901234567890123456789",
};

// A state naming `name` in every place that holds a version or component name,
// next to the safe names "1.0" and "core".
InstallState stateNaming(const std::string& name) {
  Json document = Json::object();
  document["current"] = name;
  document["previous"] = name;
  document["pending"] = name;
  document["versions"] = Json::object();
  document["versions"][name] = {{"components", {{"core", "7"}}}, {"launch", {{"executable", "cmd.exe"}}}};
  document["versions"]["1.0"] = {{"components", {{"core", "7"}, {name, "7"}, {"runtime", name}}}};
  document["installedComponents"] = {{"core", {{"7", "h"}, {name, "h"}}}, {name, {{"7", "h"}}}};
  return InstallState(std::move(document));
}

TEST(InstallStateNames, UnsafeNamesReadAsAbsent) {
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(name);
    const InstallState state = stateNaming(name);
    EXPECT_EQ(state.current(), "");
    EXPECT_EQ(state.textOr("previous", ""), "");
    EXPECT_EQ(state.textOr("pending", "none"), "none");
    EXPECT_FALSE(state.versionRecord(name));
    EXPECT_EQ(state.listVersions(), std::vector<std::string>{"1.0"});

    const auto record = state.versionRecord("1.0");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->components, (std::map<std::string, std::string>{{"core", "7"}}));
    EXPECT_EQ(state.installedComponentVersions(),
              (std::map<std::string, std::vector<std::string>>{{"core", {"7"}}}));
  }
}

TEST(InstallStateNames, SafeNamesAndOtherTextsAreKept) {
  const InstallState state = stateNaming("2.4.1-rc+build_5");
  EXPECT_EQ(state.current(), "2.4.1-rc+build_5");
  EXPECT_EQ(state.textOr("pending", ""), "2.4.1-rc+build_5");
  EXPECT_TRUE(state.versionRecord("2.4.1-rc+build_5"));
  EXPECT_EQ(state.listVersions(), (std::vector<std::string>{"1.0", "2.4.1-rc+build_5"}));

  // Only version members are names; other texts are read as they are.
  const InstallState other(Json::parse(R"({"channel": "../x", "bootstrapperVersion": "a/b"})"));
  EXPECT_EQ(other.textOr("channel", ""), "../x");
  EXPECT_EQ(other.textOr("bootstrapperVersion", ""), "a/b");
}

TEST(InstallStateNames, MakeCurrentDoesNotCarryAnUnsafeCurrentIntoPrevious) {
  InstallState state = stateNaming("../escape");
  state.makeCurrent("1.0");
  EXPECT_EQ(state.current(), "1.0");
  EXPECT_FALSE(state.document().contains("previous"));
}

}  // namespace
}  // namespace ulvenor::boot

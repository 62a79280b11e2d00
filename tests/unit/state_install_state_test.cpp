/*
 * Covers the install state at two levels. The InstallState tests edit and query a JSON document in
 * memory, where most values of the wrong type read as absent and setters replace an unusable
 * container. The InstallStateFile tests pass such documents through writeState, readState and
 * mutateState in a temporary directory. There a write keeps the former state file as a backup, a
 * read falls back to that backup, and a mutation reads, changes and writes in one locked step.
 */
#include "state/install_state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

using ::ulvenor::boot::testing::failureOf;

InstallState parsed(const char* text) { return InstallState(Json::parse(text)); }

TEST(InstallState, NewStateHoldsSchemaChannelPlatformAndAutoUpdate) {
  InstallState state = newState("canary", "win-x86_64");
  EXPECT_EQ(state.document().dump(2),
            "{\n  \"autoUpdate\": true,\n  \"channel\": \"canary\",\n  \"platform\": \"win-x86_64\",\n"
            "  \"schema\": 1\n}");
  // Equality between JSON numbers ignores signedness, so the stored type has to be checked
  // separately.
  EXPECT_TRUE(state.document()["schema"].is_number_unsigned());
  EXPECT_EQ(state.current(), "");
}

// An empty text means removal: "pending" disappears, and clearing "previous", which was never
// there, adds nothing.
TEST(InstallState, SetOrEraseRemovesEmptyTexts) {
  InstallState state = parsed(R"({"current": "1.0", "pending": "2.0"})");
  state.setOrErase("pending", "");
  state.setOrErase("previous", "");
  state.setOrErase("channel", "stable");
  state.setOrErase("current", "1.1");
  EXPECT_EQ(state.document(), Json::parse(R"({"current": "1.1", "channel": "stable"})"));
}

// Three grades of damage: a bad member inside a good record, a record whose members all have the
// wrong type, and a record that is not an object.
TEST(InstallState, VersionRecordReadsLeniently) {
  InstallState state = parsed(R"({"versions": {
      "1.0": {"components": {"core": "7", "bad": 3}, "launch": {"exe": "a.exe"}, "icon": "a.ico",
              "healthy": true, "launchAttempts": 2, "extra": 1},
      "1.1": {"healthy": "yes", "launchAttempts": -1, "components": ["core"]},
      "2.0": "broken"}})");
  auto full = state.versionRecord("1.0");
  ASSERT_TRUE(full);
  // "bad" maps to a number instead of a version text, so that entry alone is dropped and "core"
  // survives.
  EXPECT_EQ(full->components, (std::map<std::string, std::string>{{"core", "7"}}));
  EXPECT_EQ(full->launch, Json::parse(R"({"exe": "a.exe"})"));
  EXPECT_EQ(full->icon, "a.ico");
  EXPECT_TRUE(full->healthy);
  EXPECT_EQ(full->launchAttempts, 2u);

  // The record exists, so it is returned, with each unusable member at its default; the attempt
  // count of -1 reads as 0.
  auto odd = state.versionRecord("1.1");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->components.empty());
  EXPECT_EQ(odd->launch, Json::object());
  EXPECT_EQ(odd->icon, "");
  EXPECT_FALSE(odd->healthy);
  EXPECT_EQ(odd->launchAttempts, 0u);

  EXPECT_FALSE(state.versionRecord("3.0"));
  // Leniency ends at the record itself: for a string in its place, the JSON library's exception
  // reaches the caller, whereas an unknown version simply gives no record.
  EXPECT_NE(failureOf([&] { state.versionRecord("2.0"); }).find("cannot use value() with string"),
            std::string::npos);
  EXPECT_FALSE(parsed(R"({"versions": []})").versionRecord("1.0"));
}

// Writing a record replaces the members that VersionRecord knows and leaves others, such as
// "extra", in place.
TEST(InstallState, SetVersionRecordKeepsUnknownMembers) {
  InstallState state = parsed(R"({"versions": {"1.0": {"extra": [1], "healthy": true, "launchAttempts": 3}}})");
  // healthy and launchAttempts are left at their defaults, so the stored true and 3 become false
  // and 0: setting a record starts its health history again.
  VersionRecord record;
  record.components = {{"core", "7"}, {"data", "2"}};
  record.launch = Json::parse(R"({"exe": "bin/app.exe"})");
  record.icon = "app.ico";
  state.setVersionRecord("1.0", record);
  EXPECT_EQ(state.document()["versions"]["1.0"],
            Json::parse(R"({"components": {"core": "7", "data": "2"}, "extra": [1], "healthy": false,
                            "icon": "app.ico", "launch": {"exe": "bin/app.exe"}, "launchAttempts": 0})"));
  EXPECT_TRUE(state.document()["versions"]["1.0"]["launchAttempts"].is_number_unsigned());

  // A "versions" value that is not an object is replaced, since a record could not be stored in
  // it.
  InstallState broken = parsed(R"({"versions": "none"})");
  broken.setVersionRecord("2.0", record);
  EXPECT_EQ(broken.listVersions(), std::vector<std::string>{"2.0"});
  EXPECT_EQ(broken.versionRecord("2.0")->components, record.components);
}

// This is plain text order, not version order: "1.9" precedes "10.0" because "." sorts before "0",
// and "10.0" precedes "2.0". Names are taken from the keys, so "1.9" is listed although its value
// is only a number.
TEST(InstallState, ListVersionsIsInByteOrder) {
  InstallState state = parsed(R"({"versions": {"2.0": {}, "10.0": {}, "a": {}, "Z": {}, "1.9": 5}})");
  EXPECT_EQ(state.listVersions(), (std::vector<std::string>{"1.9", "10.0", "2.0", "Z", "a"}));
  EXPECT_TRUE(parsed(R"({"versions": 3})").listVersions().empty());
  EXPECT_TRUE(InstallState().listVersions().empty());
}

TEST(InstallState, MarkHealthyResetsTheCounterOfAnExistingRecord) {
  InstallState state = parsed(R"({"versions": {"1.0": {"healthy": false, "launchAttempts": 4, "icon": "i"}}})");
  state.markHealthy("1.0");
  // There is no record for 2.0, and marking it healthy must not create one.
  state.markHealthy("2.0");
  EXPECT_EQ(state.document()["versions"],
            Json::parse(R"({"1.0": {"healthy": true, "launchAttempts": 0, "icon": "i"}})"));

  // Even without any record to mark, the call leaves an empty "versions" object in the document.
  InstallState empty;
  empty.markHealthy("1.0");
  EXPECT_EQ(empty.document(), Json::parse(R"({"versions": {}})"));
}

TEST(InstallState, MakeCurrentMovesVersionsAlong) {
  // Only 2.0 has a record, so only a switch to 2.0 can replace the top-level components.
  const char* versions = R"("versions": {"2.0": {"components": {"core": "9"}}})";
  // "pending" is removed only when it names the version being made current: the first row consumes
  // 2.0, while the third switches to 1.0 and keeps 3.0 pending.
  struct Case {
    std::string before;
    const char* version;
    std::string after;
  } cases[] = {
      // An update: the old current becomes previous, pending is consumed,
      // the components follow the record.
      {std::string(R"({"current": "1.0", "pending": "2.0", "components": {"core": "8"}, )") + versions + "}", "2.0",
       std::string(R"({"current": "2.0", "previous": "1.0", "components": {"core": "9"}, )") + versions + "}"},
      // The same version again keeps previous.
      {R"({"current": "2.0", "previous": "1.0"})", "2.0", R"({"current": "2.0", "previous": "1.0"})"},
      // Nothing current before: previous goes away.
      {R"({"previous": "0.9", "pending": "3.0"})", "1.0", R"({"current": "1.0", "pending": "3.0"})"},
      // Without a record the components stay.
      {R"({"current": "1.0", "components": {"core": "8"}})", "1.1",
       R"({"current": "1.1", "previous": "1.0", "components": {"core": "8"}})"},
  };
  for (const Case& c : cases) {
    InstallState state(Json::parse(c.before));
    state.makeCurrent(c.version);
    EXPECT_EQ(state.document(), Json::parse(c.after)) << c.before;
  }
}

// An entry matches as a whole text: "2.1-beta" does not cover "2.1", and the number 3 is not the
// text "3". A value that is not a list skips nothing.
TEST(InstallState, SkippedVersionsMatchExactly) {
  InstallState state = parsed(R"({"skippedVersions": ["2.0", 3, "2.1-beta"]})");
  EXPECT_TRUE(state.isSkipped("2.0"));
  EXPECT_TRUE(state.isSkipped("2.1-beta"));
  EXPECT_FALSE(state.isSkipped("2.1"));
  EXPECT_FALSE(state.isSkipped("3"));
  EXPECT_FALSE(parsed(R"({"skippedVersions": "2.0"})").isSkipped("2.0"));
}

// Component versions are kept by name and then version, so adding "8" to "core" leaves "7" and its
// hash alone. The unusable "junk" value gives way to an object when a version is set under it.
TEST(InstallState, InstalledComponentsByNameAndVersion) {
  InstallState state = parsed(R"({"installedComponents": {"core": {"7": "aa"}, "junk": "x"}})");
  state.setInstalledComponent("core", "8", "bb");
  state.setInstalledComponent("data", "1", "cc");
  state.setInstalledComponent("junk", "2", "dd");
  EXPECT_EQ(state.installedComponentVersions(),
            (std::map<std::string, std::vector<std::string>>{
                {"core", {"7", "8"}}, {"data", {"1"}}, {"junk", {"2"}}}));
  EXPECT_EQ(state.installedComponentHash("core", "7"), "aa");
  EXPECT_EQ(state.installedComponentHash("core", "8"), "bb");
  // An unknown version and an unknown component both give an empty hash, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(state.installedComponentHash("core", "9"), "");
  EXPECT_EQ(state.installedComponentHash("none", "1"), "");
  EXPECT_TRUE(parsed(R"({"installedComponents": ["core"]})").installedComponentVersions().empty());
}

// Channels are independent of each other, and a missing or negative number reads as 0.
TEST(InstallState, ChannelSequencePerChannel) {
  InstallState state = parsed(R"({"channelSequence": {"stable": 12, "canary": -4}})");
  EXPECT_EQ(state.channelSequence("stable"), 12u);
  EXPECT_EQ(state.channelSequence("canary"), 0u);
  EXPECT_EQ(state.channelSequence("beta"), 0u);
  // The largest 64-bit unsigned value, which a signed type could not hold, must come back
  // unchanged.
  state.setChannelSequence("canary", 18446744073709551615ull);
  EXPECT_EQ(state.channelSequence("canary"), 18446744073709551615ull);
  EXPECT_EQ(state.channelSequence("stable"), 12u);

  InstallState broken = parsed(R"({"channelSequence": 3})");
  broken.setChannelSequence("stable", 1);
  EXPECT_EQ(broken.document()["channelSequence"], Json::parse(R"({"stable": 1})"));
}

// Existing items keep their place and new ones follow in the order given. Repeats are dropped both
// against the stored list ("a.lnk") and within the added one ("b.lnk"); the number 5 is not
// returned as an item.
TEST(InstallState, CreatedItemsGrowWithoutDuplicates) {
  InstallState state = parsed(R"({"created": ["a.lnk", 5]})");
  state.addCreatedItems({"registry:HKCU\\Software\\Ulvenor", "a.lnk", "b.lnk", "b.lnk"});
  EXPECT_EQ(state.createdItems(), (std::vector<std::string>{"a.lnk", "registry:HKCU\\Software\\Ulvenor", "b.lnk"}));

  InstallState broken = parsed(R"({"created": "a.lnk"})");
  EXPECT_TRUE(broken.createdItems().empty());
  broken.addCreatedItems({"c.lnk"});
  EXPECT_EQ(broken.createdItems(), std::vector<std::string>{"c.lnk"});
}

TEST(InstallState, LastCheckIsUnsigned) {
  InstallState state;
  state.setLastCheck(1767225600);
  EXPECT_TRUE(state.document()["lastCheck"].is_number_unsigned());
  EXPECT_EQ(state.unsignedOr("lastCheck", 0), 1767225600u);
  // Nothing but lastCheck was set, so these reads return their fallbacks.
  EXPECT_TRUE(state.flagOr("autoUpdate", true));
  EXPECT_EQ(state.textOr("channel", "stable"), "stable");
}

// Warnings reach standard error while the log is verbose.
class WarningCapture {
 public:
  // GoogleTest permits one capture of standard error at a time, so take() has to be called before
  // another WarningCapture is created.
  WarningCapture() {
    setVerbose(true);
    ::testing::internal::CaptureStderr();
  }
  // Ends the capture and turns verbose logging off again, so call it once per object; there is no
  // destructor that would do it instead.
  std::string take() {
    setVerbose(false);
    return ::testing::internal::GetCapturedStderr();
  }
};

// Gives each test its own directory. The root inside it is not created here, so tests begin
// without an install.
class InstallStateFile : public ::testing::Test {
 protected:
  // Must be declared before `layout`, whose initialiser uses its path.
  testing::TempDir dir;
  Layout layout{dir.path() / "root"};
  std::string stateText() { return testing::readText(layout.stateFile()); }
};

TEST_F(InstallStateFile, WrittenSortedIndentedAndInUtf8) {
  InstallState state = newState("stable", "win-x86_64");
  state.setOrErase("zeta", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93");
  state.setOrErase("bootstrapperVersion", "1.0.3");
  writeState(state, layout);
  EXPECT_EQ(stateText(),
            "{\n  \"autoUpdate\": true,\n  \"bootstrapperVersion\": \"1.0.3\",\n  \"channel\": \"stable\",\n"
            "  \"platform\": \"win-x86_64\",\n  \"schema\": 1,\n  \"zeta\": \"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93\"\n}\n");
  // The first write has no earlier state file to keep.
  EXPECT_FALSE(std::filesystem::exists(layout.stateBackup()));
}

TEST_F(InstallStateFile, BackupIsOneGenerationBehind) {
  InstallState state = newState("stable", "win-x86_64");
  writeState(state, layout);
  std::string first = stateText();
  state.setOrErase("current", "1.0");
  // The second write keeps the text of the first as the backup and puts the new state in its
  // place.
  writeState(state, layout);
  EXPECT_EQ(testing::readText(layout.stateBackup()), first);
  EXPECT_EQ(readState(layout)->current(), "1.0");
}

TEST_F(InstallStateFile, NoInstallReadsAsNothing) {
  EXPECT_FALSE(readState(layout));
  // An existing but empty root is still no install, and gives the same empty result as a missing
  // one without throwing.
  std::filesystem::create_directories(layout.root);
  EXPECT_FALSE(readState(layout));
}

// A missing file, a wrong root type, cut-off JSON and a file one byte over kStateFileLimit all
// lead to the backup.
TEST_F(InstallStateFile, UnusableStateFallsBackToTheBackup) {
  const std::string stateName = pathToUtf8(layout.stateFile());
  struct Case {
    std::string content;  // of install.json; "-" for no file
    std::string reason;
  } cases[] = {
      {"-", ""},
      {"[1, 2]", "install.json is not a JSON object"},
      {"{\"current\": ", "install.json is malformed: "},
      {std::string(kStateFileLimit + 1, ' '), stateName + " is larger than expected"},
  };
  for (const Case& c : cases) {
    // Removes the previous row's files, so that the "-" row really has no state file.
    std::filesystem::remove_all(layout.root);
    testing::writeText(layout.stateBackup(), R"({"current": "0.9"})");
    if (c.content != "-") testing::writeText(layout.stateFile(), c.content);
    WarningCapture warnings;
    auto state = readState(layout);
    std::string logged = warnings.take();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->current(), "0.9");
    // `reason` is only the start of the logged reason. For the missing file it is empty, so there
    // just the file name is checked.
    EXPECT_NE(logged.find("cannot use " + stateName + ": " + c.reason), std::string::npos) << logged;
    // A second "cannot use" would mean that the backup had been rejected too, or that the same
    // problem was reported twice.
    EXPECT_EQ(logged.find("cannot use", logged.find("cannot use") + 1), std::string::npos) << logged;
  }
}

// If files exist but neither can be used, reading throws, in contrast to the empty result when
// there are none. The caller can thus tell a damaged install from no install.
TEST_F(InstallStateFile, BothUnusableAsksForRepair) {
  testing::writeText(layout.stateFile(), "[]");
  testing::writeText(layout.stateBackup(), "{");
  WarningCapture warnings;
  EXPECT_EQ(failureOf([&] { readState(layout); }), "install.json is unreadable; run with --repair");
  std::string logged = warnings.take();
  // The warning names the backup's path, but its reason still says "install.json", the label used
  // for either file.
  EXPECT_NE(logged.find("cannot use " + pathToUtf8(layout.stateBackup()) + ": install.json is malformed: "),
            std::string::npos)
      << logged;
}

TEST_F(InstallStateFile, OnlyABackupYieldsAFreshStateFileWithoutBackup) {
  testing::writeText(layout.stateBackup(), R"({"channel": "stable", "current": "1.0"})");
  WarningCapture warnings;
  // The mutation starts from the backup's content and writes a new state file. With no state file
  // to keep, the backup stays as it was.
  InstallState written = mutateState(layout, [](InstallState& state) { state.setOrErase("pending", "1.1"); });
  warnings.take();
  EXPECT_EQ(written.document(), Json::parse(R"({"channel": "stable", "current": "1.0", "pending": "1.1"})"));
  // The returned state is exactly what was written, so a caller need not read the file again.
  EXPECT_EQ(stateText(), written.document().dump(2) + "\n");
  EXPECT_EQ(testing::readText(layout.stateBackup()), R"({"channel": "stable", "current": "1.0"})");
}

// Normally a write turns the former state file into the backup. If that file is damaged, doing so
// would destroy the last readable state, so the backup must be left alone.
TEST_F(InstallStateFile, DamagedStateFileNeverReplacesAGoodBackup) {
  const std::string good = R"({"channel": "stable", "current": "1.0"})";
  // Cut-off JSON, a valid document that is not an object, and an empty file.
  for (const std::string damaged : {"{\"current\": ", "[1]", ""}) {
    SCOPED_TRACE(damaged);
    testing::writeText(layout.stateFile(), damaged);
    testing::writeText(layout.stateBackup(), good);
    WarningCapture warnings;
    InstallState written = mutateState(layout, [](InstallState& state) { state.setOrErase("pending", "1.1"); });
    warnings.take();
    EXPECT_EQ(stateText(), written.document().dump(2) + "\n");
    EXPECT_EQ(testing::readText(layout.stateBackup()), good);
  }
}

TEST_F(InstallStateFile, NewerSchemaAndUnknownMembersSurviveMutations) {
  testing::writeText(layout.stateFile(), R"({"schema": 2, "future": {"x": [1, 2]}, "current": "1.0"})");
  WarningCapture warnings;
  // A newer schema is not refused: the mutation goes ahead, with a warning.
  mutateState(layout, [](InstallState& state) {
    state.makeCurrent("1.1");
    state.setChannelSequence("stable", 4);
  });
  std::string logged = warnings.take();
  EXPECT_NE(logged.find("install.json was written by a newer bootstrapper; keeping its extra fields"),
            std::string::npos);
  Json file = Json::parse(stateText());
  // The number stays 2 and is not lowered to the 1 that newState writes, so the file is still
  // recognisable as the newer format.
  EXPECT_EQ(file["schema"], 2);
  EXPECT_EQ(file["future"], Json::parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(file["current"], "1.1");
  EXPECT_EQ(file["previous"], "1.0");
}

// The file goes from compact to indented form although no member changed. The backup holds the old
// bytes exactly, so it is a copy and not the document written out again.
TEST_F(InstallStateFile, MutationWritesEvenWithoutChanges) {
  testing::writeText(layout.stateFile(), R"({"current":"1.0"})");
  InstallState written = mutateState(layout, [](InstallState&) {});
  EXPECT_EQ(stateText(), "{\n  \"current\": \"1.0\"\n}\n");
  EXPECT_EQ(testing::readText(layout.stateBackup()), R"({"current":"1.0"})");
  EXPECT_EQ(written.current(), "1.0");
}

TEST_F(InstallStateFile, FailedChangeWritesNothingAndReleasesTheLock) {
  testing::writeText(layout.stateFile(), R"({"current": "1.0"})");
  EXPECT_EQ(failureOf([&] {
              mutateState(layout, [](InstallState& state) {
                // The in-memory state has already changed when the exception is thrown, so the
                // checks below show that a half-done change does not reach the disk.
                state.setOrErase("current", "2.0");
                throw Error("change refused");
              });
            }),
            "change refused");
  EXPECT_EQ(stateText(), R"({"current": "1.0"})");
  // No backup either, since it would only be made as part of a write.
  EXPECT_FALSE(std::filesystem::exists(layout.stateBackup()));
  // This succeeds only if the failed mutation gave up the lock.
  EXPECT_EQ(mutateState(layout, [](InstallState& state) { state.setOrErase("current", "2.0"); }).current(), "2.0");
}

TEST_F(InstallStateFile, MutationWithoutInstallLeavesRootAndLockBehind) {
  // Several missing levels, so the root can exist afterwards only if its parents were created as
  // well.
  layout.root = dir.path() / "a" / "b" / "root";
  // The callback reports a failure if it runs at all: without a state there is nothing to change.
  EXPECT_EQ(failureOf([&] { mutateState(layout, [](InstallState&) { ADD_FAILURE() << "change ran"; }); }),
            "Ulvenor is not installed in " + pathToUtf8(layout.root));
  // The root and the lock file remain because the lock is taken before the state is looked for.
  EXPECT_TRUE(std::filesystem::is_directory(layout.root));
  EXPECT_TRUE(std::filesystem::exists(layout.stateLock()));
  EXPECT_FALSE(std::filesystem::exists(layout.stateFile()));
}

}  // namespace
}  // namespace ulvenor::boot

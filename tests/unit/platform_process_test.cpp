/*
 * Tests starting, waiting for and releasing child processes, using this test program as its own
 * child. startChild runs the executable again with "--child" and a name, which selects one of the
 * ULVENOR_TEST_CHILD bodies below. A child answers through its exit code or through the output
 * file named in the ProcessSpec, which the parent reads only after exitCodeOf has seen the child
 * end. The remaining tests look at environment lookups and at handles after a move or close.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;

// Only a limit for children that hang; the tests expect them to end much sooner.
constexpr std::uint32_t kChildTimeout = 60000;

// The child's own arguments in UTF-8 (the C runtime's argv on Windows is in
// the ANSI code page).
std::vector<std::string> childArguments(const std::vector<std::string>& args) {
#ifdef _WIN32
  std::vector<std::string> split = splitCommandLine();
  // Drops the "--child" and the name that startChild puts in front of the real arguments.
  if (split.size() >= 2) return {split.begin() + 2, split.end()};
#endif
  return args;
}

ULVENOR_TEST_CHILD(exit_with) { return std::atoi(args.at(0).c_str()); }

ULVENOR_TEST_CHILD(print_args) {
  // The brackets make empty arguments and trailing spaces visible in the output.
  for (const std::string& arg : childArguments(args)) std::printf("[%s]\n", arg.c_str());
  std::fflush(stdout);  // a file is fully buffered; keep the order of the two streams
  std::fputs("to stderr\n", stderr);
  std::fflush(stderr);
  return 0;
}

ULVENOR_TEST_CHILD(print_environment) {
  Environment environment = currentEnvironment();
  for (const std::string& name : args) {
    auto found = environment.find(name);
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // is still valid inside printf.
    std::printf("%s%s\n", name.c_str(),
                found == environment.end() ? " unset" : ("=" + found->second).c_str());
  }
  std::fflush(stdout);
  return 0;
}

ULVENOR_TEST_CHILD(print_directory) {
  std::printf("%s\n", pathToUtf8(fs::current_path()).c_str());
  std::fflush(stdout);
  return 0;
}

// Exits once the file named by the first argument appears (or after a minute).
ULVENOR_TEST_CHILD(wait_for_file) {
  // 6000 rounds of 10 ms make 60 seconds. The limit lets the child end by itself if the parent
  // fails before writing the file, and 3 tells that case from success.
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(pathFromUtf8(args.at(0)))) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 3;
}

// Replaces any args already in spec; its other fields are passed on as the caller set them.
ProcessHandle startChild(const std::string& name, std::vector<std::string> args, ProcessSpec spec = {}) {
  spec.args = {"--child", name};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return startProcess(ownExecutablePath(), spec);
}

std::uint32_t exitCodeOf(const ProcessHandle& process) {
  std::optional<std::uint32_t> code = waitForExit(process, kChildTimeout);
  // The failure is recorded but the function goes on, so the fallback value is one that no test
  // expects.
  EXPECT_TRUE(code.has_value()) << "child still running";
  return code.value_or(0xFFFFFFFFu);
}

// Changes the environment of the test process itself, and the variable stays set for later tests.
// Children started with an inherited environment see it.
void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string expectedMissingFileText() {
#ifdef _WIN32
  return systemErrorText(ERROR_FILE_NOT_FOUND);
#else
  return std::generic_category().message(ENOENT);
#endif
}

TEST(StartProcess, ExitCodesComeThrough) {
  // 255 is the largest code tried, because POSIX passes on only the low 8 bits of an exit status.
  for (std::uint32_t code : {0u, 7u, 255u}) {
    ProcessHandle child = startChild("exit_with", {std::to_string(code)});
    EXPECT_FALSE(child.empty());
    EXPECT_NE(child.id(), 0u);
    EXPECT_EQ(exitCodeOf(child), code);
    // A finished process can be asked again.
    EXPECT_EQ(waitForExit(child, 0), code);
  }
}

TEST(StartProcess, DetachedChildRuns) {
  ProcessSpec spec;
  spec.detached = true;
  ProcessHandle child = startChild("exit_with", {"5"}, spec);
  // Detaching does not cost the parent its handle: it can still wait and read the code.
  EXPECT_EQ(exitCodeOf(child), 5u);
}

TEST(StartProcess, MissingExecutableNamesPathAndSystemText) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "no such program.exe";
  try {
    // The failure must reach the caller as an exception, not as the exit code of a child that
    // could not run.
    startProcess(missing, {});
    ADD_FAILURE() << "started a missing program";
  } catch (const Error& error) {
    const std::string message = error.what();
    EXPECT_EQ(message, "cannot start " + pathToUtf8(missing) + ": " + expectedMissingFileText());
    // System messages on Windows usually end in a full stop, which must not be carried into the
    // error text.
    EXPECT_NE(message.back(), '.');
  }
}

TEST(StartProcess, ArgumentsArriveUnchangedAndOutputFileTakesBothStreams) {
  testing::TempDir dir;
  // Most of these are hard cases for a Windows command line, where backslashes count as escapes
  // only in front of a quote: an argument with a space that ends in a backslash needs that
  // backslash doubled before the closing quote. The last literal is split because a hex escape
  // takes in every hex digit that follows, and the "b" and "e" of the text would be read as such.
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "tab\there",
                                         "quote\"inside",
                                         "\"quoted\"",
                                         "trailing\\",
                                         "trailing space\\",
                                         "back\\\\\"quote",
                                         "C:\\dir\\",
                                         "\xc3\xbc"
                                         "ber gr\xc3\xb6\xc3\x9f"
                                         "e"};
  ProcessSpec spec;
  spec.outputFile = dir.path() / "output.log";
  testing::writeText(spec.outputFile, "stale content to be emptied first, longer than the new output\n");
  ProcessHandle child = startChild("print_args", args, spec);
  EXPECT_EQ(exitCodeOf(child), 0u);
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  // Comes last because the child flushes its standard output before it writes to the error stream.
  expected += "to stderr\n";
  EXPECT_EQ(testing::readText(spec.outputFile), expected);
}

TEST(StartProcess, OutputFileInMissingDirectoryStartsTheChildAnyway) {
  testing::TempDir dir;
  ProcessSpec spec;
  spec.outputFile = dir.path() / "missing-dir" / "output.log";
  ProcessHandle child = startChild("exit_with", {"4"}, spec);
  // An output file that cannot be created does not stop the start, and the missing directory is
  // not created for it.
  EXPECT_EQ(exitCodeOf(child), 4u);
  EXPECT_FALSE(fs::exists(dir.path() / "missing-dir"));
}

TEST(StartProcess, GivenEnvironmentIsExactlyWhatTheChildGets) {
  testing::TempDir dir;
  // Set in the parent but left out of the given environment, so the child sees it only if the two
  // are mixed.
  setVariable("ULVENOR_TEST_PARENT_ONLY", "from parent");
  Environment environment;
  environment["ULVENOR_TEST_GIVEN"] = "value with spaces = and \xc3\xa4";
#ifdef _WIN32
  // Windows programs expect the system directory variable.
  Environment inherited = currentEnvironment();
  // Windows ignores the case of variable names, so the spelling really in use is looked up first
  // and copied only if the variable exists.
  const std::string systemRoot = environmentName(inherited, "SystemRoot");
  if (inherited.count(systemRoot)) environment[systemRoot] = inherited[systemRoot];
#endif
  ProcessSpec spec;
  spec.environment = environment;
  spec.outputFile = dir.path() / "environment.log";
  ProcessHandle child =
      startChild("print_environment", {"ULVENOR_TEST_GIVEN", "ULVENOR_TEST_PARENT_ONLY"}, spec);
  EXPECT_EQ(exitCodeOf(child), 0u);
  // The value itself contains "=", so only the first one may separate it from the name.
  EXPECT_EQ(testing::readText(spec.outputFile),
            "ULVENOR_TEST_GIVEN=value with spaces = and \xc3\xa4\nULVENOR_TEST_PARENT_ONLY unset\n");
}

TEST(StartProcess, InheritedEnvironmentReachesTheChild) {
  testing::TempDir dir;
  setVariable("ULVENOR_TEST_INHERITED", "inherited \xc3\xb8");
  // No environment is set in this spec, which makes the child take over the parent's.
  ProcessSpec spec;
  spec.outputFile = dir.path() / "environment.log";
  ProcessHandle child = startChild("print_environment", {"ULVENOR_TEST_INHERITED"}, spec);
  EXPECT_EQ(exitCodeOf(child), 0u);
  EXPECT_EQ(testing::readText(spec.outputFile), "ULVENOR_TEST_INHERITED=inherited \xc3\xb8\n");
}

TEST(StartProcess, WorkingDirectoryIsApplied) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work dir";
  fs::create_directories(work);
  ProcessSpec spec;
  spec.workingDirectory = work;
  spec.outputFile = dir.path() / "directory.log";
  ProcessHandle child = startChild("print_directory", {}, spec);
  EXPECT_EQ(exitCodeOf(child), 0u);
  std::string printed = testing::readText(spec.outputFile);
  printed = printed.substr(0, printed.find('\n'));
  // Both sides are made canonical, since the same directory can be reached under different
  // spellings, for example through a link in the temporary path.
  EXPECT_EQ(fs::canonical(pathFromUtf8(printed)), fs::canonical(work));
}

TEST(WaitForExit, ZeroTimeOnARunningProcessReturnsEmpty) {
  testing::TempDir dir;
  const fs::path signal = dir.path() / "go";
  ProcessHandle child = startChild("wait_for_file", {pathToUtf8(signal)});
  // The child cannot finish normally before the signal file exists, so both short waits meet a
  // running process. An empty result means that time ran out, not that the wait failed.
  EXPECT_EQ(waitForExit(child, 0), std::nullopt);
  EXPECT_EQ(waitForExit(child, 30), std::nullopt);
  testing::writeText(signal, "");
  EXPECT_EQ(exitCodeOf(child), 0u);
}

TEST(WaitForExit, EmptyHandleFails) {
  ProcessHandle empty;
  try {
    // Waiting on an empty handle is an error even with no time to wait, unlike a running process,
    // which gives an empty result.
    waitForExit(empty, 0);
    ADD_FAILURE() << "no failure";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "cannot wait for Ulvenor: invalid process handle");
  }
}

TEST(ProcessHandle, CloseAndMoveLeaveEmptyOwners) {
  ProcessHandle child = startChild("exit_with", {"0"});
  // Read before the move, because the moved-from handle no longer owns the process.
  const std::uint32_t id = child.id();
  ProcessHandle moved = std::move(child);
  EXPECT_TRUE(child.empty());
  EXPECT_EQ(moved.id(), id);
  EXPECT_EQ(exitCodeOf(moved), 0u);
  moved.close();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.handle(), nullptr);
  // After close the id is 0, the same value the first test uses as the sign of no process.
  EXPECT_EQ(moved.id(), 0u);
}

TEST(CurrentEnvironment, HoldsSetVariablesAndNoHiddenEntries) {
  setVariable("ULVENOR_TEST_CURRENT", "\xe2\x82\xac and =");
  Environment environment = currentEnvironment();
  EXPECT_EQ(environment["ULVENOR_TEST_CURRENT"], "\xe2\x82\xac and =");
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.first.empty());
    // Windows keeps entries such as "=C:" in the environment block to remember the current
    // directory of each drive; they must not appear here.
    EXPECT_NE(entry.first.front(), '=') << entry.first;
  }
}

TEST(EnvironmentName, FindsTheExistingSpellingIgnoringCase) {
  // The whole name has to match, so "Pat" and "Paths" do not find "Path". A name without a match
  // comes back as it was asked for, which lets the caller use the result as a key either way.
  const Environment environment = {{"Path", "a"}, {"TEMP", "b"}, {"ulvenor_x", "c"}};
  const struct {
    const char* asked;
    const char* expected;
  } cases[] = {
      {"path", "Path"},           {"PATH", "Path"}, {"Path", "Path"},   {"temp", "TEMP"},
      {"ULVENOR_X", "ulvenor_x"}, {"Pat", "Pat"},   {"Paths", "Paths"}, {"other", "other"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(environmentName(environment, test.asked), test.expected) << test.asked;
  EXPECT_EQ(environmentName({}, "path"), "path");
}

}  // namespace
}  // namespace ulvenor::boot

/*
 * Checks how a manifest's launch section is read: parseLaunchSpec turns the JSON into an
 * executable, arguments, environment values and path lists, and checkLaunchValue judges a single
 * value. A value may begin with {app}, {root} or {component:name}, and its isPath flag says
 * whether it has to. The value rules are tested directly first; the table of whole documents then
 * shows that arguments, environment values and path lists all pass through them. Failures are
 * compared by their full message.
 */
#include "release/launch_spec.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "tests/unit/release_test_support.h"

namespace ulvenor::boot {
namespace {

using testing::failureOf;

TEST(LaunchSpec, ParsesTheFixture) {
  const Json json = Json::parse(testing::releaseFixture("launch.json"));
  const LaunchSpec spec = parseLaunchSpec(json);
  EXPECT_EQ(spec.executable, "bin/Ulvenor.exe");
  // Placeholders are kept as written, not expanded, and an empty argument stays in the list so the
  // later ones keep their positions.
  EXPECT_EQ(spec.args, (std::vector<std::string>{"--verbose", "", "{app}/a{b}/c"}));
  ASSERT_EQ(spec.env.size(), 2u);
  EXPECT_EQ(spec.env[0], (std::pair<std::string, std::string>{"DATA", "{root}/data"}));
  EXPECT_EQ(spec.env[1], (std::pair<std::string, std::string>{"EMPTY", ""}));
  ASSERT_EQ(spec.prependPaths.size(), 1u);
  EXPECT_EQ(spec.prependPaths[0].first, "PATH");
  EXPECT_EQ(spec.prependPaths[0].second, (std::vector<std::string>{"{app}", "{component:runtime}/bin/tool"}));
  // The spec also keeps the document it was read from, unchanged.
  EXPECT_EQ(spec.raw, json);
}

TEST(LaunchSpec, NamesAreSortedAndOptionalMembersMayBeAbsent) {
  // Names come out in byte order, where capitals precede small letters: "B", "a_1", "b", although
  // "b" is written first. "b" and "B" stay separate variables.
  const LaunchSpec spec = parseLaunchSpec(Json::parse(R"({"executable":"a.exe","args":[],"env":{"b":"1","B":"2","a_1":"3"}})"));
  EXPECT_TRUE(spec.args.empty());
  ASSERT_EQ(spec.env.size(), 3u);
  EXPECT_EQ(spec.env[0].first, "B");
  EXPECT_EQ(spec.env[1].first, "a_1");
  EXPECT_EQ(spec.env[2].first, "b");
  EXPECT_TRUE(spec.prependPaths.empty());
}

TEST(LaunchSpec, ValidValues) {
  // Braces count only at the start of a value, so the {b} further along is ordinary text.
  // Component names may hold letters, digits, dots, dashes and underscores.
  const char* paths[] = {"{app}", "{root}/data", "{component:runtime}/bin/tool", "{app}/a{b}/c", "{component:Qt-6.5_x}"};
  for (const char* path : paths) {
    EXPECT_NO_THROW(checkLaunchValue(path, true)) << path;
    EXPECT_NO_THROW(checkLaunchValue(path, false)) << path;
  }
  // Without the path flag a value needs no placeholder and may be empty. A lone closing brace is
  // plain text too.
  EXPECT_NO_THROW(checkLaunchValue("--verbose", false));
  EXPECT_NO_THROW(checkLaunchValue("", false));
  EXPECT_NO_THROW(checkLaunchValue("C:\\literal}", false));
}

TEST(LaunchSpec, OnlyBatchFilesAreRefusedAsExecutables) {
  // What counts is the last extension as a whole: "run.bat.exe" ends in .exe, "a.cmdx" merely
  // begins like .cmd, and "bat" has no extension.
  for (const char* executable : {"cmd.exe", "run.bat.exe", "bin/batch", "a.cmdx", "bat", "a.com"}) {
    EXPECT_EQ(parseLaunchSpec(Json{{"executable", executable}}).executable, executable);
  }
}

struct ValueCase {
  std::string value;
  bool isPath;
  std::string message;
};

TEST(LaunchSpec, InvalidValues) {
  // Builds the shared start of most messages. Rows with control characters pass the text as it is
  // displayed, with one question mark for each such byte.
  auto value = [](const std::string& v) { return "launch value \"" + v + "\""; };
  // After the placeholder a value must end or go on with "/" and a relative path, so "{app}x" and
  // "{app}/" have a malformed suffix. The part behind that slash must pass the manifest path
  // check, whether or not the value is flagged as a path: "{app}//x" leaves "/x", and "a/con" ends
  // in a Windows device name. An opening brace later in a value with no placeholder at its start
  // is refused, not taken literally. The string with a NUL is given its length of 3, or it would
  // end after "x".
  const ValueCase cases[] = {
      {"--config={app}/cfg", false, value("--config={app}/cfg") + " has a malformed placeholder"},
      {"{app", false, value("{app") + " has a malformed placeholder"},
      {"{data}/x", false, value("{data}/x") + " uses unknown placeholder {data}"},
      {"{component:}", true, value("{component:}") + " uses unknown placeholder {component:}"},
      {"{component:.x}", true, value("{component:.x}") + " uses unknown placeholder {component:.x}"},
      {"{component:a/b}", true, value("{component:a/b}") + " uses unknown placeholder {component:a/b}"},
      {"{APP}", false, value("{APP}") + " uses unknown placeholder {APP}"},
      {"{app}x", false, value("{app}x") + " has a malformed suffix"},
      {"{app}/", true, value("{app}/") + " has a malformed suffix"},
      {"{root}\\evil", true, value("{root}\\evil") + " has a malformed suffix"},
      {"{app}/../x", true, "unsafe manifest path \"../x\""},
      {"{app}//x", true, "unsafe manifest path \"/x\""},
      {"{app}/a/con", false, "unsafe manifest path \"a/con\""},
      {"", true, "launch path \"\" must start with {app}, {root} or {component:name}"},
      {"C:\\Windows", true, "launch path \"C:\\Windows\" must start with {app}, {root} or {component:name}"},
      {"a\nb", false, value("a?b") + " holds a control character"},
      {"line\r\n", false, value("line??") + " holds a control character"},
      {std::string("x\0y", 3), false, value("x?y") + " holds a control character"},
      {"tab\there", false, value("tab?here") + " holds a control character"},
      {"del\x7f", false, value("del?") + " holds a control character"},
      {"{app}/a\nb", true, value("{app}/a?b") + " holds a control character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { checkLaunchValue(c.value, c.isPath); }), c.message) << c.value;
  }
}

TEST(LaunchSpec, EnvNames) {
  EXPECT_TRUE(isEnvName("PATH"));
  // A name may begin with a digit.
  EXPECT_TRUE(isEnvName("1_a"));
  // The longest name accepted; one character more is refused below.
  EXPECT_TRUE(isEnvName(std::string(127, 'A')));
  EXPECT_FALSE(isEnvName(std::string(128, 'A')));
  EXPECT_FALSE(isEnvName(""));
  EXPECT_FALSE(isEnvName("A-B"));
  // An equals sign separates name from value in an environment block, so a name cannot contain
  // one.
  EXPECT_FALSE(isEnvName("A=B"));
  EXPECT_FALSE(isEnvName("\xc3\x86"));
}

struct SpecCase {
  const char* json;
  std::string message;
};

TEST(LaunchSpec, Rejections) {
  const std::string longName(128, 'N');
  // Leaving out "args" is allowed, but an explicit null is not. A bad environment name and a value
  // that is not a string give the same message. An empty string passes as an argument yet fails in
  // prependPaths, whose elements must be paths. The batch file check ignores case, as .CMD and
  // .Bat show.
  const SpecCase cases[] = {
      {R"([])", "manifest launch is not an object"},
      {R"({})", "manifest launch is missing \"executable\""},
      {R"({"executable":1})", "manifest launch field \"executable\" is not a string"},
      {R"({"executable":"../a.exe"})", "unsafe manifest path \"../a.exe\""},
      {R"({"executable":"a.exe","args":"--x"})", "manifest launch args is not an array"},
      {R"({"executable":"a.exe","args":null})", "manifest launch args is not an array"},
      {R"({"executable":"a.exe","args":["a",1]})", "manifest launch args must be strings"},
      {R"({"executable":"a.exe","args":["{bad}"]})", "launch value \"{bad}\" uses unknown placeholder {bad}"},
      {R"({"executable":"a.exe","env":[]})", "manifest launch env is not an object"},
      {R"({"executable":"a.exe","env":{"A-B":"x"}})", "manifest launch env A-B is invalid"},
      {R"({"executable":"a.exe","env":{"A=B":"x"}})", "manifest launch env A=B is invalid"},
      {R"({"executable":"a.exe","env":{"A":5}})", "manifest launch env A is invalid"},
      {R"({"executable":"a.exe","env":{"A":"{app"}})", "launch value \"{app\" has a malformed placeholder"},
      {R"({"executable":"a.exe","prependPaths":"x"})", "manifest launch prependPaths is not an object"},
      {R"({"executable":"a.exe","prependPaths":{"PATH":"{app}"}})", "manifest launch prependPaths PATH is invalid"},
      {R"({"executable":"a.exe","prependPaths":{"PATH":[1]}})", "manifest launch prependPaths PATH must hold strings"},
      {R"({"executable":"a.exe","prependPaths":{"PATH":[""]}})",
       "launch path \"\" must start with {app}, {root} or {component:name}"},
      {R"({"executable":"run.bat"})", "manifest launch executable \"run.bat\" is a batch file, which cannot be started safely"},
      {R"({"executable":"bin/Setup.CMD"})",
       "manifest launch executable \"bin/Setup.CMD\" is a batch file, which cannot be started safely"},
      {R"({"executable":"a.Bat"})", "manifest launch executable \"a.Bat\" is a batch file, which cannot be started safely"},
      {R"({"executable":"a.exe","args":["&echo\u000a"]})", "launch value \"&echo?\" holds a control character"},
      {R"({"executable":"a.exe","env":{"A":"x\u0000B=y"}})", "launch value \"x?B=y\" holds a control character"},
      {R"({"executable":"a.exe","prependPaths":{"PATH":["{app}\u0000"]}})",
       "launch value \"{app}?\" holds a control character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { parseLaunchSpec(Json::parse(c.json)); }), c.message) << c.json;
  }
  // Built as Json because the name is computed. The inner double braces make an object with one
  // member; a single pair there would become an array of two strings.
  const Json longEnv = {{"executable", "a.exe"}, {"env", {{longName, "x"}}}};
  EXPECT_EQ(failureOf([&] { parseLaunchSpec(longEnv); }), "manifest launch env " + longName + " is invalid");
}

}  // namespace
}  // namespace ulvenor::boot

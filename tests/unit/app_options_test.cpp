/*
 * Pins down how a command line becomes an Options value, and the exact text reported when it is
 * refused. The parsing tests hand parseOptions a list of arguments without the program name, then
 * compare either the fields or the exception's message; the case tables print the first argument
 * on failure. The last two tests stand apart: one measures the layout of kUsageText, the other
 * tries names directly on checkChannelName.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "build_settings.h"

namespace ulvenor::boot {
namespace {

using Args = std::vector<std::string>;

// Acceptance becomes text too, so a command line that should have been refused shows up as
// "(accepted)" beside the expected message.
std::string parseFailure(const Args& args) {
  try {
    parseOptions(args);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(Options, NoArgumentsGiveLaunchWithDefaults) {
  Options options = parseOptions({});
  EXPECT_EQ(options.command, Command::Launch);
  EXPECT_FALSE(options.root);
  EXPECT_EQ(options.server, build::kDefaultServer);
  EXPECT_FALSE(options.channel);
  EXPECT_TRUE(options.autoUpdate);
  EXPECT_EQ(options.waitPid, 0);
  EXPECT_FALSE(options.noLaunch || options.yes || options.verbose);
  EXPECT_TRUE(options.appArgs.empty());
}

TEST(Options, CommandSelection) {
  struct Case {
    Args args;
    Command expected;
  };
  // A command may be repeated, and --channel selects Channel only until an explicit command such
  // as --status appears. An option with a value swallows the next argument whatever it looks like:
  // in --root --update the root is "--update" and the command stays Launch.
  const Case cases[] = {
      {{"--install"}, Command::Install},
      {{"--update", "--update"}, Command::Update},
      {{"--help", "-h"}, Command::Help},
      {{"--channel", "canary"}, Command::Channel},
      {{"--channel", "stable", "--status"}, Command::Status},
      {{"--auto-update", "off"}, Command::AutoUpdate},
      {{"--root", "--update"}, Command::Launch},
      {{"--background-update"}, Command::BackgroundUpdate},
      {{"file.txt", "--", "--version"}, Command::Launch},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOptions(c.args).command, c.expected) << c.args[0];
}

TEST(Options, RejectedCommandLines) {
  struct Case {
    Args args;
    const char* message;
  };
  // Unlike --channel, --auto-update clashes with another command in either order, and the message
  // names whichever came second. The stoi texts are those of the Visual C++ standard library,
  // passed on unchanged; 2147483648 is one more than a 32-bit int holds.
  const Case cases[] = {
      {{"--update", "--status"}, "only one command may be given (--status)"},
      {{"--status", "--auto-update", "on"}, "only one command may be given (--auto-update)"},
      {{"--auto-update", "on", "--status"}, "only one command may be given (--status)"},
      {{"--auto-update", "ON"}, "--auto-update takes on or off"},
      {{"--root"}, "--root needs a value"},
      {{"--wait-pid"}, "--wait-pid needs a value"},
      {{"--root=C:\\x"}, "unknown option --root=C:\\x (see --help)"},
      {{"-"}, "unknown option - (see --help)"},
      {{"--frobnicate"}, "unknown option --frobnicate (see --help)"},
      {{"--server", "HTTPS://example.com/"}, "--server must be an https:// URL"},
      {{"--server", "http://example.com/"}, "--server must be an https:// URL"},
      {{"--wait-pid", "abc"}, "invalid stoi argument"},
      {{"--wait-pid", "12345678901"}, "stoi argument out of range"},
      {{"--wait-pid", "2147483648"}, "stoi argument out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFailure(c.args), c.message) << c.args[0];
}

TEST(Options, ValuesAndFlags) {
  // std::stoi skips leading blanks and stops at the first non-digit, so " 12abc" gives 12. The
  // empty argument and doc.txt go to the application in order; -- itself is dropped, and what
  // follows it is kept even when it looks like an option.
  Options options = parseOptions({"--root", "inst", "--server", "https://", "--channel", "beta", "--wait-pid",
                                  " 12abc", "--no-launch", "-y", "-v", "", "doc.txt", "--", "-x", "--root"});
  EXPECT_EQ(*options.root, "inst");
  EXPECT_EQ(options.server, "https://");
  EXPECT_EQ(*options.channel, "beta");
  EXPECT_EQ(options.command, Command::Channel);
  EXPECT_EQ(options.waitPid, 12);
  EXPECT_TRUE(options.noLaunch && options.yes && options.verbose);
  EXPECT_EQ(options.appArgs, (Args{"", "doc.txt", "-x", "--root"}));
  EXPECT_EQ(parseOptions({"--wait-pid", "-2147483648"}).waitPid, INT32_MIN);
  EXPECT_EQ(parseOptions({"--root", "a", "--root", "b"}).root, "b");
  EXPECT_FALSE(parseOptions({"--auto-update", "off"}).autoUpdate);
}

TEST(Options, UsageTextHasItsFixedShape) {
  std::vector<std::string> lines;
  std::string_view rest = kUsageText;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // Must leave the test here: npos + 1 wraps to 0, so remove_prefix would take nothing off and
    // the loop would never end.
    ASSERT_NE(end, std::string_view::npos) << "every line ends in a newline";
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_TRUE(lines[1].empty());
  EXPECT_TRUE(lines[18].empty());
  for (std::size_t i : {3u, 10u, 16u, 20u, 25u}) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ") << lines[i];
    // Descriptions are aligned after 23 characters of indent and option text.
    EXPECT_NE(lines[i][23], ' ') << lines[i];
    EXPECT_EQ(lines[i][22], ' ') << lines[i];
  }
}

TEST(ChannelName, OnlyNamesThatCanNameAChannelPass) {
  for (std::string name : {"stable", "canary", "2.4.1-beta+7", "_x"}) {
    EXPECT_NO_THROW(checkChannelName(name)) << name;
  }
  for (std::string name : {std::string(), std::string(".hidden"), std::string("a/b"), std::string("two words"),
                           std::string(65, 'c')}) {
    try {
      checkChannelName(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const std::exception& failure) {
      EXPECT_EQ(std::string(failure.what()), "invalid channel name \"" + name + "\"");
    }
  }
}

}  // namespace
}  // namespace ulvenor::boot

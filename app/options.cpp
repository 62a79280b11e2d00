/*
 * Parses the argument list into Options. Parser walks it once from left to right and tries each
 * argument as a command word, then as an option that takes the next argument, then as a flag; what
 * remains is an error if it starts with a dash and an application argument otherwise. The first
 * bad argument throws, so no partly filled Options reaches the caller.
 */
#include "app/options.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "build_settings.h"
#include "platform/path_safety.h"

namespace ulvenor::boot {

// Shown for --help and after a command-line error. --background-update is accepted by the parser
// but not listed here.
const std::string_view kUsageText =
    "Usage: ulvenor [command] [options] [-- ulvenor arguments]\n"
    "\n"
    "Commands:\n"
    "  --launch             Start Ulvenor (default). Installs first if needed.\n"
    "  --install            Install or finish installing Ulvenor, then start it.\n"
    "  --troubleshoot       Open the Ulvenor troubleshooter.\n"
    "  --check-update       Check the release channel and print JSON.\n"
    "  --update             Download and stage the latest release.\n"
    "  --update-on-exit     Wait for --wait-pid to exit, apply the staged update, restart.\n"
    "  --status             Print install and update state as JSON.\n"
    "  --repair             Verify installed files and redownload damaged ones.\n"
    "  --rollback           Switch back to the previous version.\n"
    "  --channel NAME       Switch to the stable or canary channel.\n"
    "  --auto-update on|off Download updates in the background after launch.\n"
    "  --confirm-healthy    Mark the running version as healthy.\n"
    "  --cancel             Cancel a running download.\n"
    "  --uninstall          Remove Ulvenor. Your library and settings are kept.\n"
    "  --version            Print the bootstrapper version.\n"
    "\n"
    "Options:\n"
    "  --root DIR           Install directory.\n"
    "  --server URL         Release server (https only; signatures still apply).\n"
    "  --wait-pid PID       Process to wait for (with --update-on-exit or --troubleshoot).\n"
    "  --no-launch          Do not start Ulvenor afterwards.\n"
    "  --yes                Answer yes to confirmations.\n"
    "  --verbose            Echo the log to stderr.\n";

Options::Options() : server(build::kDefaultServer) {}

namespace {

// --channel and --auto-update are absent because they need a value and go through applyValue().
// The size must match the entries: a spare slot would hold an empty word and turn an empty
// argument into Command::Launch.
constexpr std::array<std::pair<std::string_view, Command>, 16> kCommandWords{{
    {"--launch", Command::Launch},
    {"--install", Command::Install},
    {"--troubleshoot", Command::Troubleshoot},
    {"--check-update", Command::CheckUpdate},
    {"--update", Command::Update},
    {"--update-on-exit", Command::UpdateOnExit},
    {"--status", Command::Status},
    {"--repair", Command::Repair},
    {"--rollback", Command::Rollback},
    {"--confirm-healthy", Command::ConfirmHealthy},
    {"--cancel", Command::Cancel},
    {"--uninstall", Command::Uninstall},
    {"--background-update", Command::BackgroundUpdate},
    {"--help", Command::Help},
    {"-h", Command::Help},
    {"--version", Command::Version},
}};

std::optional<Command> commandWord(std::string_view argument) {
  for (const auto& [word, command] : kCommandWords) {
    if (word == argument) return command;
  }
  return std::nullopt;
}

// The standard decimal conversion: leading white space, an optional sign and
// digits; anything after the digits is ignored. The messages are the ones the
// Windows C++ runtime gives, which users of the Windows build see.
std::int32_t parseDecimalInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') throw std::invalid_argument("invalid stoi argument");
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value cannot overflow 64 bits however long the text is.
    // 2147483648 itself must pass here because it is valid with a minus sign; without one, the
    // range check below rejects it.
    if (value > std::int64_t{1} << 31) throw std::out_of_range("stoi argument out of range");
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) throw std::out_of_range("stoi argument out of range");
  return static_cast<std::int32_t>(value);
}

// Keep in step with applyValue(), whose last branch parses the value of whatever option is left as
// a number for --wait-pid.
bool takesValue(std::string_view argument) {
  return argument == "--root" || argument == "--server" || argument == "--channel" ||
         argument == "--auto-update" || argument == "--wait-pid";
}

class Parser {
 public:
  Options run(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& argument = args[i];
      // Everything after the first "--" goes to the application unread, so "-- --help" passes
      // --help on instead of printing the usage text.
      if (argument == "--") {
        options_.appArgs.insert(options_.appArgs.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                args.end());
        break;
      }
      if (auto command = commandWord(argument)) {
        setCommand(*command, argument);
      } else if (takesValue(argument)) {
        if (i + 1 == args.size()) throw Error(argument + " needs a value");
        // The next argument is consumed whatever it looks like: "--root --update" names a
        // directory called --update and selects no command.
        applyValue(argument, args[++i]);
      } else if (!applyFlag(argument)) {
        // An empty argument is not an option; it is kept for the application.
        if (!argument.empty() && argument[0] == '-') {
          throw Error("unknown option " + argument + " (see --help)");
        }
        options_.appArgs.push_back(argument);
      }
    }
    // "--channel canary" alone becomes Command::Channel, while "--update --channel canary" stays
    // an update and dispatch() switches the channel first. commandSeen_ is needed because an
    // explicit --launch looks the same as the default command.
    if (options_.channel && !commandSeen_) options_.command = Command::Channel;
    // Moves the result out, so a Parser serves one run() only.
    return std::move(options_);
  }

 private:
  void setCommand(Command command, const std::string& argument) {
    // Repeating the same command is accepted, as in "--help -h"; two different ones are not.
    if (commandSeen_ && command != options_.command) {
      throw Error("only one command may be given (" + argument + ")");
    }
    options_.command = command;
    commandSeen_ = true;
  }

  void applyValue(const std::string& option, const std::string& value) {
    if (option == "--root") {
      options_.root = value;
    } else if (option == "--server") {
      options_.server = value;
      // The comparison is case-sensitive, and a value shorter than the eight characters fails it
      // too.
      if (value.compare(0, 8, "https://") != 0) throw Error("--server must be an https:// URL");
    } else if (option == "--channel") {
      options_.channel = value;
    } else if (option == "--auto-update") {
      if (value != "on" && value != "off") throw Error("--auto-update takes on or off");
      // This option is also a command, so "--auto-update on --status" is refused as two commands.
      setCommand(Command::AutoUpdate, option);
      options_.autoUpdate = value == "on";
    } else {
      options_.waitPid = parseDecimalInt(value);
    }
  }

  // Returns false for an argument it does not know and leaves run() to decide between an error and
  // an application argument.
  bool applyFlag(const std::string& argument) {
    if (argument == "--no-launch") {
      options_.noLaunch = true;
    } else if (argument == "--yes" || argument == "-y") {
      options_.yes = true;
    } else if (argument == "--verbose" || argument == "-v") {
      options_.verbose = true;
    } else {
      return false;
    }
    return true;
  }

  Options options_;
  bool commandSeen_ = false;
};

}  // namespace

Options parseOptions(const std::vector<std::string>& args) { return Parser().run(args); }

void checkChannelName(std::string_view name) {
  if (!isSafeName(name)) throw Error("invalid channel name \"" + std::string(name) + "\"");
}

}  // namespace ulvenor::boot

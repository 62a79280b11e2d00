// The command-line parser over any list of arguments, and over the command
// line the ulvenor: protocol hands over: the registered `"exe" -- "%1"` with a
// link of any text in place of %1, split by the system's rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <stdexcept>

#include "app/options.h"
#include "fuzz/argument_splitter_model.h"
#include "fuzz/fuzz_support.h"

using namespace ulvenor::boot;

namespace {

using Arguments = std::vector<std::string>;

// The words the parser knows, so that mutations reach every rule.
const Arguments kWords = {"--launch", "--install", "--troubleshoot", "--check-update", "--update",
                          "--update-on-exit", "--status", "--repair", "--rollback", "--confirm-healthy",
                          "--cancel", "--uninstall", "--background-update", "--help", "-h", "--version",
                          "--root", "--server", "--channel", "--auto-update", "--wait-pid", "--no-launch",
                          "--yes", "-y", "--verbose", "-v", "--", "on", "off", "https://", "-"};

// Parser failures are Error or the integer conversion's standard errors.
std::optional<Options> parse(const Arguments& args) {
  try {
    return parseOptions(args);
  } catch (const Error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

bool isSubsequence(const Arguments& part, const Arguments& whole) {
  auto next = whole.begin();
  for (const std::string& item : part) {
    next = std::find(next, whole.end(), item);
    if (next == whole.end()) return false;
    ++next;
  }
  return true;
}

bool sameExceptRoot(const Options& a, const Options& b) {
  return a.command == b.command && a.server == b.server && a.channel == b.channel &&
         a.autoUpdate == b.autoUpdate && a.waitPid == b.waitPid && a.noLaunch == b.noLaunch && a.yes == b.yes &&
         a.verbose == b.verbose && a.appArgs == b.appArgs;
}

bool defaultsBesideAppArgs(const Options& options) {
  Options expected;
  expected.appArgs = options.appArgs;
  return !options.root && sameExceptRoot(options, expected);
}

void checkArguments(const Arguments& args) {
  const auto options = parse(args);
  if (!options) return;
  fuzz::check(options->server.rfind("https://", 0) == 0, "server is https");
  fuzz::check(isSubsequence(options->appArgs, args), "application arguments come from the line, in order");
  const bool separated = std::find(args.begin(), args.end(), "--") != args.end();
  for (const std::string& arg : options->appArgs) {
    fuzz::check(separated || arg.empty() || arg[0] != '-', "dash arguments only after --");
  }
  // A value option takes the next argument whatever it looks like.
  Arguments withRoot = {"--root", args.empty() ? "--update" : args.front()};
  withRoot.insert(withRoot.end(), args.begin(), args.end());
  if (const auto again = parse(withRoot)) {
    fuzz::check(sameExceptRoot(*again, *options), "a leading --root changes nothing else");
  } else {
    fuzz::violation("a leading --root made a valid line invalid");
  }
}

// What the protocol handler's line gives: the link never becomes an option.
void checkProtocolLink(std::string_view link) {
  if (link.find('\0') != std::string_view::npos) return;  // a command line ends at NUL
  const std::string line = "-- \"" + std::string(link) + "\"";
  const Arguments args = fuzz::splitArguments(std::string_view(line));
  const auto options = parse(args);
  if (!options) fuzz::violation("protocol line refused");
  fuzz::check(options->command == Command::Launch && defaultsBesideAppArgs(*options), "protocol line is a plain launch");
  fuzz::check(options->appArgs == Arguments(args.begin() + 1, args.end()), "link handed to the application");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    checkProtocolLink(input.ConsumeRemainingBytesAsString());
    return 0;
  }
  Arguments args;
  while (input.remaining_bytes() > 0 && args.size() < 64) {
    args.push_back(input.ConsumeBool() ? kWords[input.ConsumeIntegralInRange<std::size_t>(0, kWords.size() - 1)] : input.ConsumeRandomLengthString(64));
  }
  checkArguments(args);
  return 0;
}

/*
 * Turns command-line arguments into calls on the publish operations, and their results into
 * printed text and an exit code. runPublishTool picks a handler by the first word and passes it
 * the rest; the handler declares its options to a CommandLine, reads them, runs its operation and
 * prints a summary. Failures travel as exceptions to one catch block, which reports them on
 * stderr. The exit code is 0 for success, 1 for a failure or a tree with problems, and 2 for a
 * missing or unknown command.
 */
#include "tools/publish/tool.h"

#include <algorithm>
#include <cstdio>

#include "base/error.h"
#include "base/format_size.h"
#include "base/json_read.h"
#include "build_settings.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "release/channel_expiry.h"
#include "tools/publish/command_line.h"
#include "tools/publish/file_deltas.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/warning.h"

namespace ulvenor::boot::publish {
namespace {

// The option names are repeated in each handler's CommandLine, so a new option has to be added in
// both places.
constexpr const char* kUsage =
    "usage:\n"
    "  ulvenor-publish keygen --out NAME\n"
    "  ulvenor-publish release --key KEY --channel NAME --version V [--platform win-x86_64]\n"
    "      --app DIR [--component NAME=VERSION:DIR ...] --exe RELATIVE_PATH [--arg VALUE ...]\n"
    "      [--env NAME=VALUE ...] [--prepend-path NAME=VALUE ...] [--icon RELATIVE_PATH]\n"
    "      [--min-bootstrapper V] [--bootstrapper-exe FILE --bootstrapper-version V]\n"
    "      [--min-chunk SIZE] [--avg-chunk SIZE] [--max-chunk SIZE] [--valid-days DAYS]\n"
    "      [--zstd-level 1..22] [--no-compression] [--no-packs] [--delta-versions N] [--delta-max-size SIZE]\n"
    "      [--memory-budget SIZE] OUT\n"
    "  ulvenor-publish promote --key KEY --from CHANNEL --to CHANNEL [--valid-days DAYS] OUT\n"
    "  ulvenor-publish refresh --key KEY --channel NAME [--valid-days DAYS] OUT\n"
    "  ulvenor-publish verify --public-key PUB OUT\n"
    "  ulvenor-publish gc [--dry-run] OUT\n";

std::filesystem::path pathArg(const std::string& text) { return pathFromUtf8(text); }

// How many days a signed channel file stays valid: 1 to 3650, 90 when not given.
std::uint64_t validDaysArg(const CommandLine& line) {
  const auto text = line.optional("valid-days");
  if (!text) return kDefaultValidDays;
  std::uint64_t days = 0;
  for (char c : *text) {
    // Testing the value before the next digit is multiplied in keeps a long run of digits from
    // wrapping around. With a limit of 3650 the value never grows past 3650 * 10 + 9 = 36509.
    if (c < '0' || c > '9' || days > kMaxValidDays) {
      days = 0;
      break;
    }
    days = days * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Zero stands for every kind of bad text here: "12x" was reset to it, an empty value never left
  // it, and a literal "0" is out of range anyway.
  if (days == 0 || days > kMaxValidDays) {
    throw Error("option --valid-days needs a number of days from 1 to " + std::to_string(kMaxValidDays));
  }
  return days;
}

// A whole number from `lowest` to `highest`; `fallback` when the option is not given.
std::uint64_t numberArg(const CommandLine& line, const std::string& name, std::uint64_t lowest,
                        std::uint64_t highest, std::uint64_t fallback) {
  const auto text = line.optional(name);
  if (!text) return fallback;
  std::uint64_t number = 0;
  // A separate flag is needed because 0 can be a legal value, as it is for --delta-versions, and
  // so cannot mark bad text.
  bool valid = !text->empty();
  for (char c : *text) {
    // For a highest of 22, "230" stops at its last digit because 23 is already too large, while
    // "23" runs through the loop and is refused by the range check below. Either way the
    // multiplication cannot overflow for the small limits used here.
    if (c < '0' || c > '9' || number > highest) {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || number < lowest || number > highest) {
    throw Error("option --" + name + " needs a number from " + std::to_string(lowest) + " to " +
                std::to_string(highest));
  }
  return number;
}

int keygen(const std::vector<std::string>& args) {
  CommandLine line(args, {"out"}, {});
  line.positionals(0, "");
  auto name = pathArg(line.required("out"));
  writeKeyPair(generateKeyPair(), name);
  // The two file names are put together here for the message, so they must stay in step with what
  // writeKeyPair writes. With --out release they read release.key.pem and release.pub.pem.
  std::printf("wrote %s.key.pem (keep it secret) and %s.pub.pem\n", pathToUtf8(name).c_str(),
              pathToUtf8(name).c_str());
  return 0;
}

}  // namespace

// Reads the compression, pack and delta options. The level and the memory budget must be known
// before the delta size, because the largest delta allowed is computed from both. It stands
// outside the unnamed namespace, so unlike the command handlers it can be called from other source
// files.
EncodingOptions encodingArgs(const CommandLine& line) {
  EncodingOptions options;
  options.compress = !line.flag("no-compression");
  options.packs = !line.flag("no-packs");
  options.zstdLevel = static_cast<int>(numberArg(line, "zstd-level", 1, 22, kDefaultZstdLevel));
  options.deltaVersions = static_cast<unsigned>(numberArg(line, "delta-versions", 0, 10, kDefaultDeltaVersions));
  options.memoryBudget = line.size("memory-budget", defaultMemoryBudget());
  if (options.memoryBudget == 0) throw Error("option --memory-budget needs a size above 0");
  // Every delta the size limit admits must fit the budget on its own.
  const std::uint64_t allowed = largestDeltaWithin(options.memoryBudget, options.zstdLevel);
  // A budget too small for the usual delta size lowers the default to what fits, so giving
  // --memory-budget alone does not fail. Only an explicit --delta-max-size above the limit reaches
  // the error below.
  options.deltaMaxSize = line.size("delta-max-size", std::min(kDefaultDeltaMaxSize, allowed));
  if (options.deltaMaxSize > allowed) {
    throw Error("option --delta-max-size cannot exceed " + formatSize(allowed) + ", what a memory budget of " +
                formatSize(options.memoryBudget) + " allows at Zstandard level " + std::to_string(options.zstdLevel));
  }
  return options;
}

namespace {

ComponentInput componentArg(const std::string& text) {
  auto [name, rest] = splitAssignment(text, "component");
  // The first colon ends the version, so a folder may contain colons itself: "tools=1.2:C:/tools"
  // gives version "1.2" and folder "C:/tools". A version therefore cannot contain one. The checks
  // below refuse a missing colon, an empty version and an empty folder.
  auto colon = rest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    throw Error("option --component needs NAME=VERSION:DIR, got \"" + text + "\"");
  }
  return {name, rest.substr(0, colon), pathArg(rest.substr(colon + 1))};
}

// Fills one ReleaseRequest from the options and publishes it with a single call. Options not given
// keep the defaults that ReleaseRequest and its members start with, which is why several lines
// pass a field's own value as the fallback.
int release(const std::vector<std::string>& args) {
  CommandLine line(args,
                   {"key", "channel", "version", "platform", "app", "component", "exe", "arg", "env",
                    "prepend-path", "icon", "min-bootstrapper", "bootstrapper-exe", "bootstrapper-version",
                    "min-chunk", "avg-chunk", "max-chunk", "valid-days", "zstd-level", "delta-versions",
                    "delta-max-size", "memory-budget"},
                   {"no-compression", "no-packs"});
  ReleaseRequest request;
  request.tree = pathArg(line.positionals(1, "output folder OUT").front());
  request.keyFile = pathArg(line.required("key"));
  request.channel = line.required("channel");
  request.version = line.required("version");
  request.platform = line.optional("platform").value_or(request.platform);
  request.appFolder = pathArg(line.required("app"));
  for (const auto& text : line.all("component")) request.components.push_back(componentArg(text));
  request.executable = line.required("exe");
  request.args = line.all("arg");
  for (const auto& text : line.all("env")) request.env.push_back(splitAssignment(text, "env"));
  // Pairs stay in command-line order and repeats are kept, because a name given twice extends one
  // list.
  for (const auto& text : line.all("prepend-path")) {
    request.prependPaths.push_back(splitAssignment(text, "prepend-path"));
  }
  request.icon = line.optional("icon").value_or("");
  request.minimumBootstrapperVersion = line.optional("min-bootstrapper").value_or("");
  // The executable and its version only make sense together: the first without the second fails in
  // required, and the second without the first is refused below.
  if (line.optional("bootstrapper-exe")) {
    request.bootstrapperExe = pathArg(line.required("bootstrapper-exe"));
    request.bootstrapperVersion = line.required("bootstrapper-version");
  } else if (line.optional("bootstrapper-version")) {
    throw Error("option --bootstrapper-version needs --bootstrapper-exe");
  }
  request.chunkSizes.minimum = line.size("min-chunk", request.chunkSizes.minimum);
  request.chunkSizes.average = line.size("avg-chunk", request.chunkSizes.average);
  request.chunkSizes.maximum = line.size("max-chunk", request.chunkSizes.maximum);
  request.validDays = validDaysArg(line);
  request.encoding = encodingArgs(line);

  ReleaseSummary summary = publishRelease(request);
  // The casts are needed because std::uint64_t is unsigned long on some platforms, while %llu
  // expects unsigned long long. The strings from formatSize live until the whole printf call is
  // over, so their c_str pointers stay valid.
  std::printf("published %s for %s on channel %s (sequence %llu): %llu files, %s; %llu new objects, %s; "
              "%llu new encoded objects, %s; %llu new packs, %s; %llu deltas\n",
              request.version.c_str(), request.platform.c_str(), request.channel.c_str(),
              static_cast<unsigned long long>(summary.sequence), static_cast<unsigned long long>(summary.files),
              formatSize(summary.bytes).c_str(), static_cast<unsigned long long>(summary.newObjects),
              formatSize(summary.newObjectBytes).c_str(), static_cast<unsigned long long>(summary.newEncodedObjects),
              formatSize(summary.newEncodedBytes).c_str(), static_cast<unsigned long long>(summary.newPacks),
              formatSize(summary.newPackBytes).c_str(), static_cast<unsigned long long>(summary.deltas));
  // Read after publishing, so the figure includes the work of the release itself.
  std::printf("peak memory: %s\n", formatSize(peakResidentMemory()).c_str());
  return 0;
}

int promote(const std::vector<std::string>& args) {
  CommandLine line(args, {"key", "from", "to", "valid-days"}, {});
  auto tree = pathArg(line.positionals(1, "output folder OUT").front());
  auto from = line.required("from"), to = line.required("to");
  // The sequence returned is that of `to`: after promoting beta to stable, the message shows
  // stable's new number, not beta's.
  auto sequence = promoteChannel(pathArg(line.required("key")), from, to, tree, validDaysArg(line));
  std::printf("channel %s now carries the release of %s (sequence %llu)\n", to.c_str(), from.c_str(),
              static_cast<unsigned long long>(sequence));
  return 0;
}

int refresh(const std::vector<std::string>& args) {
  CommandLine line(args, {"key", "channel", "valid-days"}, {});
  auto tree = pathArg(line.positionals(1, "output folder OUT").front());
  auto channel = line.required("channel");
  // The days count from now and are not added to the old expiry: a channel with 60 days left,
  // refreshed for 90, ends up with 90 and not 150.
  ChannelRefresh result = refreshChannel(pathArg(line.required("key")), channel, validDaysArg(line), tree);
  std::printf("channel %s signed again (sequence %llu), valid until %s UTC\n", channel.c_str(),
              static_cast<unsigned long long>(result.sequence), formatUtcTime(result.expires).c_str());
  return 0;
}

// Needs only the public key, so a tree can be checked where the private key is not kept. Problems
// decide the exit code; warnings are printed but still leave it at 0.
int verify(const std::vector<std::string>& args) {
  CommandLine line(args, {"public-key"}, {});
  auto tree = pathArg(line.positionals(1, "output folder OUT").front());
  const TreeFindings findings = verifyTree(readPublicKey(pathArg(line.required("public-key"))), tree);
  for (const auto& warning : findings.warnings) printWarning(warning);
  const auto& problems = findings.problems;
  for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
  if (problems.empty()) {
    std::printf("%s is sound\n", pathToUtf8(tree).c_str());
    return 0;
  }
  std::printf("%zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
  return 1;
}

#ifdef ULVENOR_TRUSTS_DEVELOPMENT_KEY
// Not in the usage text, and only in builds that trust the development key:
// signs any payload file as it is, without the checks `release` makes, so
// tests can serve documents the tool would never write.
constexpr std::uint64_t kMaximumPayloadBytes = 128ull * 1024 * 1024;

int signPayload(const std::vector<std::string>& args) {
  CommandLine line(args, {"key"}, {});
  const auto& files = line.positionals(2, "payload file and envelope file");
  // The bytes are signed exactly as read, without passing through documentText, so the file's own
  // formatting and line ends are kept.
  std::string payload = readFile(pathArg(files[0]), kMaximumPayloadBytes);
  // The arguments are evaluated before the write starts, so a bad key or a failed signature leaves
  // an existing envelope file untouched.
  writeFileAtomic(pathArg(files[1]), signDocument(payload, readPrivateKey(pathArg(line.required("key")))));
  return 0;
}
#endif

int gc(const std::vector<std::string>& args) {
  CommandLine line(args, {}, {"dry-run"});
  auto tree = pathArg(line.positionals(1, "output folder OUT").front());
  bool dryRun = line.flag("dry-run");
  // A dry run goes through the same call and fills the same report, so only the wording below
  // differs.
  GarbageReport report = collectGarbage(tree, dryRun);
  // The report holds bare object names; the folder is added here for display.
  for (const auto& name : report.removed) std::printf("%s objects/%s\n", dryRun ? "would remove" : "removed", name.c_str());
  std::printf("%s %zu objects, %s\n", dryRun ? "would remove" : "removed", report.removed.size(),
              formatSize(report.bytes).c_str());
  return 0;
}

}  // namespace

// Expects the arguments without the program name, so args[0] is the command.
int runPublishTool(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for is normal output with exit code 0; a call without arguments is a
    // usage mistake and goes to stderr with 2.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Taking begin() + 1 is valid because an empty list has already returned above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (args[0] == "keygen") return keygen(rest);
    if (args[0] == "release") return release(rest);
    if (args[0] == "promote") return promote(rest);
    if (args[0] == "refresh") return refresh(rest);
    if (args[0] == "verify") return verify(rest);
    if (args[0] == "gc") return gc(rest);
#ifdef ULVENOR_TRUSTS_DEVELOPMENT_KEY
    // Other builds fall through to the unknown command message for this word.
    if (args[0] == "sign-payload") return signPayload(rest);
#endif
    std::fprintf(stderr, "ulvenor-publish: unknown command \"%s\"\n%s", args[0].c_str(), kUsage);
    return 2;
  } catch (const std::exception& failure) {
    // Flushing first keeps lines already printed ahead of the error when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "ulvenor-publish: %s\n", failure.what());
    return 1;
  }
}

}  // namespace ulvenor::boot::publish

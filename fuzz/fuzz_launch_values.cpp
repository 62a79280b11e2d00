// The launcher's expansion of launch values and its environment for the
// application, over a launch section and a version record of any content (as
// install.json holds them), and any environment to start from.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>

#include "engine/launch_app.h"
#include "fuzz/fuzz_support.h"
#include "platform/path_safety.h"
#include "platform/text.h"

using namespace ulvenor::boot;

namespace {

const Layout kLayout{"/fuzz/root"};

// Names and identifiers come from the words the placeholders use, so that
// mutations find the components a value names.
std::string pickName(FuzzedDataProvider& input) {
  static constexpr const char* kNames[] = {"runtime", "qt", "a", "..", "x/y", "Path", "PATH", "ULVENOR_INSTALL_ROOT"};
  return input.ConsumeBool() ? input.PickValueInArray(kNames) : input.ConsumeRandomLengthString(16);
}

VersionRecord readRecord(FuzzedDataProvider& input) {
  VersionRecord record;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < count; ++i) record.components[pickName(input)] = pickName(input);
  return record;
}

std::string backslashed(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

bool namesAreSafe(const std::string& version, const VersionRecord& record) {
  return isSafeName(version) &&
         std::all_of(record.components.begin(), record.components.end(),
                     [](const auto& entry) { return isSafeName(entry.first) && isSafeName(entry.second); });
}

// A placeholder value of a checked section, for a version and record of safe
// names, ends up under the root; a literal stays as it is.
void checkValue(FuzzedDataProvider& input, const std::string& version) {
  const bool isPath = input.ConsumeBool();
  const VersionRecord record = readRecord(input);
  const std::string value = input.ConsumeRemainingBytesAsString();
  bool checked = true;
  try {
    checkLaunchValue(value, isPath);
  } catch (const Error&) {
    checked = false;
  }
  fuzz::expectOnlyErrors([&] {
    const std::string expanded = expandLaunchValue(value, kLayout, version, record);
    if (value.empty() || value.front() != '{') {
      fuzz::check(expanded == value, "literal unchanged");
      return;
    }
    fuzz::check(expanded.find('/') == std::string::npos, "backslash separators");
    if (!checked || !namesAreSafe(version, record)) return;
    const std::string root = backslashed(pathToUtf8(kLayout.root));
    fuzz::check(expanded == root || expanded.rfind(root + "\\", 0) == 0, "expanded path under the root");
    fuzz::check(expanded.find("\\..\\") == std::string::npos && !expanded.ends_with("\\.."), "no parent steps");
  });
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The launch section as install.json holds it, any environment to start from.
void checkEnvironment(FuzzedDataProvider& input, const std::string& version) {
  Environment base;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) base[pickName(input)] = input.ConsumeRandomLengthString(16);
  const VersionRecord record = readRecord(input);
  const bool outputToFile = input.ConsumeBool();
  InstallState state;
  state.setOrErase("channel", input.ConsumeRandomLengthString(12));
  Json launch;
  if (!fuzz::parseValue(input.ConsumeRemainingBytesAsString(), launch)) return;
  fuzz::expectOnlyErrors([&] {
    const LaunchSpec spec = parseLaunchSpec(launch);
    const Environment environment = launchEnvironment(base, spec, kLayout, state, version, record, outputToFile);
    fuzz::check(environment.at("ULVENOR_INSTALL_ROOT") == pathToUtf8(kLayout.root), "root variable");
    fuzz::check(environment.at("ULVENOR_BOOTSTRAPPER") == pathToUtf8(kLayout.bootstrapperExe()), "bootstrapper variable");
    fuzz::check(environment.at("ULVENOR_INSTALLED_VERSION") == version, "version variable");
    fuzz::check(environment.at("ULVENOR_UPDATE_CHANNEL") == state.textOr("channel", ""), "channel variable");
    fuzz::check(!outputToFile || environment.at("QT_FORCE_STDERR_LOGGING") == "1", "logging variable");
    // A variable is set under the spelling already present, never a second one.
    std::map<std::string, std::size_t> before, after;
    for (const auto& [name, value] : base) ++before[upper(name)];
    for (const auto& [name, value] : environment) ++after[upper(name)];
    for (const auto& [name, count] : after) {
      fuzz::check(count <= std::max<std::size_t>(before[name], 1), "no second spelling of a variable");
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool environment = input.ConsumeBool();
  const std::string version = input.ConsumeBool() ? "1.0.0" : input.ConsumeRandomLengthString(12);
  if (environment) {
    checkEnvironment(input, version);
  } else {
    checkValue(input, version);
  }
  return 0;
}

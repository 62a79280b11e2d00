/*
 * Turns the launch section stored with a version into a running process. launchApp parses the
 * section, builds the environment, checks the executable and adds the arguments; values that may
 * hold a placeholder pass through expandLaunchValue, which resolves them against the install
 * layout and the version's record. Nothing is started until the record, the section and the
 * executable have been accepted.
 */
#include "engine/launch_app.h"

#include <algorithm>

#include "base/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

// The name comes without braces. A component's directory depends on the version the record lists
// for it, so "component:NAME" works only for components this version uses.
std::filesystem::path placeholderBase(std::string_view name, const Layout& layout, std::string_view version,
                                      const VersionRecord& record) {
  if (name == "app") return layout.versionDir(version);
  if (name == "root") return layout.root;
  constexpr std::string_view kComponent = "component:";
  if (name.substr(0, kComponent.size()) == kComponent) {
    std::string component(name.substr(kComponent.size()));
    auto found = record.components.find(component);
    if (found == record.components.end()) {
      throw Error("launch spec names component " + component + ", which this version does not use");
    }
    return layout.componentDir(component, found->second);
  }
  // The launch section was checked when it was parsed; this is only reached
  // with a value that never went through that check.
  throw Error("unknown launch placeholder {" + std::string(name) + "}");
}

void setVariable(Environment& environment, const std::string& name, std::string value) {
  environment[environmentName(environment, name)] = std::move(value);
}

}  // namespace

std::string expandLaunchValue(std::string_view value, const Layout& layout, std::string_view version,
                              const VersionRecord& record) {
  if (value.empty() || value.front() != '{') return std::string(value);
  // For "{app}/bin/run.exe" close is 4, the name is "app" and rest is "/bin/run.exe"; dropping its
  // first character gives the relative path "bin/run.exe". A bare "{app}" leaves rest empty and
  // yields the directory itself.
  const auto close = value.find('}');
  if (close == std::string_view::npos) throw Error("unknown launch placeholder " + std::string(value));
  std::filesystem::path path = placeholderBase(value.substr(1, close - 1), layout, version, record);
  std::string_view rest = value.substr(close + 1);
  if (!rest.empty()) path /= safeRelativePath(rest.substr(1));
  std::string text = pathToUtf8(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

Environment launchEnvironment(Environment environment, const LaunchSpec& spec, const Layout& layout,
                              const InstallState& state, std::string_view version, const VersionRecord& record,
                              bool outputToFile) {
  for (const auto& [name, paths] : spec.prependPaths) {
    // The name is resolved once and used for both the lookup and the store, so the old value is
    // found and replaced under the same key.
    const std::string key = environmentName(environment, name);
    std::string joined;
    for (const auto& path : paths) {
      if (!joined.empty()) joined += ';';
      joined += expandLaunchValue(path, layout, version, record);
    }
    auto existing = environment.find(key);
    // Release paths go in front: "a" and "b" before an existing "c" give "a;b;c". An empty old
    // value is skipped so that no trailing separator is left.
    if (existing != environment.end() && !existing->second.empty()) joined += ";" + existing->second;
    environment[key] = std::move(joined);
  }
  // Set after the prepended paths, so a variable named in both places ends with this value alone.
  for (const auto& [name, value] : spec.env) {
    setVariable(environment, name, expandLaunchValue(value, layout, version, record));
  }
  setVariable(environment, "ULVENOR_BOOTSTRAPPER", pathToUtf8(layout.bootstrapperExe()));
  setVariable(environment, "ULVENOR_INSTALL_ROOT", pathToUtf8(layout.root));
  setVariable(environment, "ULVENOR_INSTALLED_VERSION", std::string(version));
  setVariable(environment, "ULVENOR_UPDATE_CHANNEL", state.textOr("channel", ""));
  if (outputToFile) setVariable(environment, "QT_FORCE_STDERR_LOGGING", "1");
  return environment;
}

ProcessHandle launchApp(const Layout& layout, const InstallState& state, const std::string& version,
                        const std::vector<std::string>& appArgs, const std::filesystem::path& outputFile) {
  const auto record = state.versionRecord(version);
  if (!record) throw Error("version " + version + " is not installed");
  const LaunchSpec spec = parseLaunchSpec(record->launch);

  ProcessSpec process;
  process.environment =
      launchEnvironment(currentEnvironment(), spec, layout, state, version, *record, !outputFile.empty());

  const std::filesystem::path executable = layout.versionDir(version) / safeRelativePath(spec.executable);
  // A link planted in the version's directory must not lead to a program elsewhere.
  ensureInside(layout.root, executable);
  if (entryKind(executable) != EntryKind::File) {
    throw Error("Ulvenor " + version + " is missing " + spec.executable);
  }
  // Only the release's own arguments are expanded; appArgs follow them unchanged, even when one
  // starts with a brace.
  for (const auto& arg : spec.args) process.args.push_back(expandLaunchValue(arg, layout, version, *record));
  process.args.insert(process.args.end(), appArgs.begin(), appArgs.end());

  if (!outputFile.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(outputFile.parent_path(), ignored);
    process.outputFile = outputFile;
  }
  logMessage("info", "launching " + version);
  return startProcess(executable, process);
}

}  // namespace ulvenor::boot

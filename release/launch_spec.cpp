/*
 * Reads the launch section of a manifest into a LaunchSpec and checks every string it takes from
 * it. parseLaunchSpec handles the executable itself and hands the optional members to readArgs,
 * readEnv and readPrependPaths, which pass their values through checkLaunchValue. Placeholders are
 * checked for form only and stay in the text unexpanded.
 */
#include "release/launch_spec.h"

#include "base/error.h"
#include "base/untrusted_text.h"
#include "platform/path_safety.h"

namespace ulvenor::boot {

namespace {

constexpr std::size_t kMaxEnvNameLength = 127;
constexpr std::string_view kComponentPrefix = "component:";

bool isKnownPlaceholder(std::string_view name) {
  if (name == "app" || name == "root") return true;
  // The prefix comparison comes first because substr with a start beyond the end throws; for a
  // short name the left side is already false.
  return name.substr(0, kComponentPrefix.size()) == kComponentPrefix &&
         isSafeName(name.substr(kComponentPrefix.size()));
}

std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

bool hasControlCharacter(std::string_view value) {
  for (char c : value) {
    // Without the cast, bytes of non-ASCII UTF-8 text would be negative where char is signed and
    // would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  // remove_prefix with more than the size is undefined, so shorter texts leave here.
  if (text.size() < lowerSuffix.size()) return false;
  text.remove_prefix(text.size() - lowerSuffix.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only A to Z are folded, and only in the text, so the suffix must be passed in lower case.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lowerSuffix[i]) return false;
  }
  return true;
}

// Windows starts these through the command processor, which reads the whole
// command line, arguments included, as commands of its own.
bool isBatchFile(std::string_view executable) {
  return endsWithIgnoringCase(executable, ".bat") || endsWithIgnoringCase(executable, ".cmd");
}

std::vector<std::string> readArgs(const Json& args) {
  if (!args.is_array()) throw Error("manifest launch args is not an array");
  std::vector<std::string> result;
  for (const Json& arg : args) {
    if (!arg.is_string()) throw Error("manifest launch args must be strings");
    checkLaunchValue(arg.get_ref<const std::string&>(), false);
    result.push_back(arg.get<std::string>());
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> readEnv(const Json& env) {
  if (!env.is_object()) throw Error("manifest launch env is not an object");
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& [name, value] : env.items()) {
    // The name is tested first, yet both failures share one message; value.get_ref below relies on
    // the value being a string.
    if (!isEnvName(name) || !value.is_string()) throw Error("manifest launch env " + name + " is invalid");
    checkLaunchValue(value.get_ref<const std::string&>(), false);
    result.emplace_back(name, value.get<std::string>());
  }
  return result;
}

std::vector<std::pair<std::string, std::vector<std::string>>> readPrependPaths(const Json& prependPaths) {
  if (!prependPaths.is_object()) throw Error("manifest launch prependPaths is not an object");
  std::vector<std::pair<std::string, std::vector<std::string>>> result;
  for (const auto& [name, value] : prependPaths.items()) {
    if (!isEnvName(name) || !value.is_array()) throw Error("manifest launch prependPaths " + name + " is invalid");
    std::vector<std::string> paths;
    for (const Json& path : value) {
      if (!path.is_string()) throw Error("manifest launch prependPaths " + name + " must hold strings");
      // Passing true makes a placeholder mandatory, so "lib" is refused here while readArgs would
      // accept it as a literal.
      checkLaunchValue(path.get_ref<const std::string&>(), true);
      paths.push_back(path.get<std::string>());
    }
    result.emplace_back(name, std::move(paths));
  }
  return result;
}

}  // namespace

bool isEnvName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void checkLaunchValue(std::string_view value, bool isPath) {
  // A NUL would end the value early in the environment block, and a line
  // break would start a new line of whatever reads the value.
  if (hasControlCharacter(value)) {
    // The excerpt keeps the refused control characters out of the error message; the later
    // messages can quote the value directly because it has passed this test.
    throw Error("launch value " + quoted(std::string_view(printableExcerpt(value))) + " holds a control character");
  }
  // Only an opening brace marks a placeholder, so "a}b" counts as a literal.
  if (value.find('{') == std::string_view::npos) {
    if (isPath) throw Error("launch path " + quoted(value) + " must start with {app}, {root} or {component:name}");
    return;
  }
  const std::size_t close = value.find('}');
  // A placeholder must come first: "x{app}" fails here. front() is valid because a brace was
  // found, so the value is not empty.
  if (value.front() != '{' || close == std::string_view::npos) {
    throw Error("launch value " + quoted(value) + " has a malformed placeholder");
  }
  // For "{app}/lib" close is 4, the name is "app" and the suffix is "/lib".
  const std::string_view name = value.substr(1, close - 1);
  if (!isKnownPlaceholder(name)) {
    throw Error("launch value " + quoted(value) + " uses unknown placeholder {" + std::string(name) + "}");
  }
  const std::string_view suffix = value.substr(close + 1);
  if (suffix.empty()) return;
  // Refuses "{app}lib", which has no separator, and "{app}/", which names nothing after it.
  if (suffix.front() != '/' || suffix.size() == 1) throw Error("launch value " + quoted(value) + " has a malformed suffix");
  safeRelativePath(suffix.substr(1));
}

LaunchSpec parseLaunchSpec(const Json& json) {
  if (!json.is_object()) throw Error("manifest launch is not an object");
  LaunchSpec spec;
  // Keeps the entire value, including members this function does not read.
  spec.raw = json;
  spec.executable = requireString(json, "executable", "manifest launch");
  safeRelativePath(spec.executable);
  if (isBatchFile(spec.executable)) {
    throw Error("manifest launch executable " + quoted(std::string_view(spec.executable)) +
                " is a batch file, which cannot be started safely");
  }
  // Absent optional members leave their lists empty; a member that is present must have the right
  // type.
  if (const auto args = json.find("args"); args != json.end()) spec.args = readArgs(*args);
  if (const auto env = json.find("env"); env != json.end()) spec.env = readEnv(*env);
  if (const auto paths = json.find("prependPaths"); paths != json.end()) spec.prependPaths = readPrependPaths(*paths);
  return spec;
}

}  // namespace ulvenor::boot

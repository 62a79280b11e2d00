#include "base/error.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/release_manifest.h"
#include "tools/publish/existing_channel.h"
#include "tools/publish/progress.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/tree_io.h"
#include "tools/publish/validity.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

void requireName(const std::string& value, const std::string& what) {
  if (!isSafeName(value)) {
    throw Error("invalid " + what + " \"" + value +
                "\": use 1 to 64 letters, digits, \"+\", \"-\", \".\" or \"_\", not starting with \".\"");
  }
}

Json launchJson(const ReleaseRequest& request) {
  Json launch = {{"executable", request.executable}};
  if (!request.args.empty()) launch["args"] = request.args;
  if (!request.env.empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : request.env) {
      if (env.contains(name)) throw Error("--env " + name + " is given twice");
      env[name] = value;
    }
    launch["env"] = std::move(env);
  }
  if (!request.prependPaths.empty()) {
    Json paths = Json::object();
    for (const auto& [name, value] : request.prependPaths) paths[name].push_back(value);
    launch["prependPaths"] = std::move(paths);
  }
  return launch;
}

// Stand-ins with the real paths and flags but no content, so the bootstrapper's
// own reader can judge names, launch and icon before a single byte is written.
std::vector<StoredFile> placeholders(const std::vector<InputFile>& inputs) {
  std::vector<StoredFile> files;
  for (const auto& input : inputs) files.push_back({input.path, 0, kEmptySha256, input.executable, {}});
  return files;
}

bool listsPath(const std::vector<InputFile>& files, const std::string& path) {
  for (const auto& file : files) {
    if (file.path == path) return true;
  }
  return false;
}

struct ScannedInput {
  std::vector<InputFile> app;
  std::map<std::string, std::pair<std::string, std::vector<InputFile>>> components;
  std::optional<InputFile> bootstrapper;
};

// A tree inside an input folder would be published into the next release.
void checkTreeOutside(const fs::path& tree, const fs::path& folder) {
  if (isSameOrInside(folder, tree)) {
    throw Error("the output folder " + pathToUtf8(tree) + " must not lie inside the input folder " +
                pathToUtf8(folder));
  }
}

ScannedInput scanInputs(const ReleaseRequest& request) {
  checkTreeOutside(request.tree, request.appFolder);
  for (const auto& component : request.components) checkTreeOutside(request.tree, component.folder);
  ScannedInput input;
  input.app = scanInputTree(request.appFolder, "application");
  if (input.app.empty()) throw Error("the application folder holds no files");
  for (const auto& component : request.components) {
    requireName(component.name, "component name");
    requireName(component.version, "component version");
    if (input.components.count(component.name)) {
      throw Error("component " + component.name + " is given twice");
    }
    input.components[component.name] = {component.version,
                                         scanInputTree(component.folder, "component " + component.name)};
  }
  if (!listsPath(input.app, request.executable)) {
    throw Error("launch executable \"" + request.executable + "\" is not one of the application's files");
  }
  if (!request.icon.empty() && !listsPath(input.app, request.icon)) {
    throw Error("icon \"" + request.icon + "\" is not one of the application's files");
  }
  if (!request.bootstrapperExe.empty()) {
    std::error_code error;
    auto status = fs::status(request.bootstrapperExe, error);
    if (error || !fs::is_regular_file(status)) {
      throw Error("bootstrapper " + pathToUtf8(request.bootstrapperExe) + " is not a readable file");
    }
    InputFile exe;
    exe.path = pathToUtf8(request.bootstrapperExe.filename());
    exe.source = request.bootstrapperExe;
    exe.size = fs::file_size(request.bootstrapperExe, error);
    exe.executable = true;
    if (error || exe.size > kLargestFile) {
      throw Error("bootstrapper " + pathToUtf8(request.bootstrapperExe) + " cannot be published");
    }
    safeRelativePath(exe.path);
    input.bootstrapper = std::move(exe);
  }
  return input;
}

ManifestContent manifestSkeleton(const ReleaseRequest& request) {
  ManifestContent content;
  content.version = request.version;
  content.platform = request.platform;
  content.minimumBootstrapperVersion = request.minimumBootstrapperVersion;
  content.launch = launchJson(request);
  content.icon = request.icon;
  return content;
}

void checkRequest(const ReleaseRequest& request, const ScannedInput& input) {
  ManifestContent trial = manifestSkeleton(request);
  trial.files = placeholders(input.app);
  for (const auto& [name, component] : input.components) {
    trial.components[name] = {component.first, placeholders(component.second)};
  }
  parseReleaseManifest(documentText(manifestJson(trial)), request.version, request.platform);
}

std::uint64_t totalSize(const ScannedInput& input) {
  std::uint64_t total = 0;
  for (const auto& file : input.app) total += file.size;
  for (const auto& [name, component] : input.components) {
    for (const auto& file : component.second) total += file.size;
  }
  if (input.bootstrapper) total += input.bootstrapper->size;
  return total;
}

std::vector<StoredFile> storeAll(const std::vector<InputFile>& inputs, const Chunker& chunker,
                                 ObjectStore& store, ProgressMeter& progress) {
  std::vector<StoredFile> stored;
  for (const auto& input : inputs) {
    stored.push_back(storeFile(input, chunker, store, [&](std::uint64_t n) { progress.advance(n); }));
  }
  return stored;
}

// The channel document: this release for its platform, other platforms kept
// when they carry the same version, the bootstrapper offer kept unless replaced.
Json channelJson(const ReleaseRequest& request, const std::optional<ExistingChannel>& previous,
                 const Json& manifestRef, const std::optional<StoredFile>& bootstrapper) {
  Json platforms = Json::object();
  if (previous && previous->document.at("version") == request.version) {
    platforms = previous->document.at("platforms");
  }
  platforms[request.platform] = manifestRef;
  Json channel = {{"schema", 1},
                  {"channel", request.channel},
                  {"sequence", previous ? nextSequence(*previous) : 1},
                  {"version", request.version},
                  {"platforms", std::move(platforms)},
                  {"expires", expiresAfterDays(request.validDays)}};
  if (!request.minimumBootstrapperVersion.empty()) {
    channel["minimumBootstrapperVersion"] = request.minimumBootstrapperVersion;
  }
  Json offer;
  if (previous && previous->document.contains("bootstrapper") &&
      previous->document.at("bootstrapper").is_object()) {
    offer = previous->document.at("bootstrapper");
  }
  if (bootstrapper) {
    if (!offer.is_object() || offer.value("version", "") != request.bootstrapperVersion) {
      offer = {{"version", request.bootstrapperVersion}, {"platforms", Json::object()}};
    }
    offer["platforms"][request.platform] = fileEntryJson(*bootstrapper);
  }
  if (offer.is_object()) channel["bootstrapper"] = std::move(offer);
  return channel;
}

}  // namespace

ReleaseSummary publishRelease(const ReleaseRequest& request) {
  requireName(request.channel, "channel name");
  requireName(request.version, "version");
  requireName(request.platform, "platform name");
  if (!request.bootstrapperExe.empty()) requireName(request.bootstrapperVersion, "bootstrapper version");
  if (!request.minimumBootstrapperVersion.empty()) {
    requireName(request.minimumBootstrapperVersion, "minimum bootstrapper version");
  }
  const Chunker chunker(request.chunkSizes);
  const KeyPair key = readPrivateKey(request.keyFile);
  const ScannedInput input = scanInputs(request);
  checkRequest(request, input);

  const std::string manifestPath = manifestRelativePath(request.version, request.platform);
  std::error_code error;
  if (fs::exists(request.tree / pathFromUtf8(manifestPath), error)) {
    throw Error(manifestPath + " already exists: a published release is never replaced, "
                "publish a new version or promote this one");
  }
  const auto previous = readExistingChannel(request.tree, request.channel, key.publicKeyPem);

  ObjectStore store(request.tree);
  ReleaseSummary summary;
  summary.bytes = totalSize(input);
  ProgressMeter progress("publishing " + request.version, summary.bytes);
  ManifestContent content = manifestSkeleton(request);
  content.files = storeAll(input.app, chunker, store, progress);
  summary.files = content.files.size();
  for (const auto& [name, component] : input.components) {
    content.components[name] = {component.first, storeAll(component.second, chunker, store, progress)};
    summary.files += component.second.size();
  }
  std::optional<StoredFile> bootstrapper;
  if (input.bootstrapper) {
    bootstrapper = storeFile(*input.bootstrapper, chunker, store, [&](std::uint64_t n) { progress.advance(n); });
  }
  progress.finish();

  const std::string manifestPayload = documentText(manifestJson(content));
  parseReleaseManifest(manifestPayload, request.version, request.platform);
  const std::string signedManifest = signDocument(manifestPayload, key);
  writeReplacing(request.tree / pathFromUtf8(manifestPath), signedManifest);

  Json manifestRef = {{"manifest", manifestPath},
                      {"sha256", sha256Hex(signedManifest)},
                      {"size", signedManifest.size()}};
  const Json channel = channelJson(request, previous, manifestRef, bootstrapper);
  const std::string channelPayload = documentText(channel);
  parseChannelRelease(channelPayload, request.channel);
  writeReplacing(channelFilePath(request.tree, request.channel), signDocument(channelPayload, key));

  summary.sequence = channel.at("sequence").get<std::uint64_t>();
  summary.newObjects = store.objectsWritten();
  summary.newObjectBytes = store.bytesWritten();
  return summary;
}

}  // namespace ulvenor::boot::publish

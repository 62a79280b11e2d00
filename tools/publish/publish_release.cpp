/*
 * Builds a release from input folders and makes it current on a channel. The request and the
 * scanned inputs are checked first, partly by running a trial manifest through the real reader.
 * Files are then cut and stored on the calling thread while a pool compresses chunks, and
 * afterwards the same pool makes deltas against earlier releases. Results collect in a
 * `ManifestContent` that fills up step by step: chunks, encodings, deltas, packs. The signed
 * manifest is written after the objects it names, and the channel file that points to it comes
 * last.
 */
#include <cstdio>
#include <mutex>

#include "base/error.h"
#include "platform/files.h"
#include "platform/path_safety.h"
#include "platform/text.h"
#include "release/channel_release.h"
#include "release/digest.h"
#include "release/release_manifest.h"
#include "tools/publish/channel_history.h"
#include "tools/publish/earlier_releases.h"
#include "tools/publish/existing_channel.h"
#include "tools/publish/file_deltas.h"
#include "tools/publish/manifest_forms.h"
#include "tools/publish/memory_budget.h"
#include "tools/publish/object_compression.h"
#include "tools/publish/progress.h"
#include "tools/publish/release_documents.h"
#include "tools/publish/release_tree.h"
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
      // A JSON object keeps one value per name, so a second value would silently replace the
      // first.
      if (env.contains(name)) throw Error("--env " + name + " is given twice");
      env[name] = value;
    }
    launch["env"] = std::move(env);
  }
  if (!request.prependPaths.empty()) {
    Json paths = Json::object();
    // Unlike env, a repeated name is allowed and gathers its values in the order given: PATH with
    // "bin" and then "lib" becomes ["bin", "lib"].
    for (const auto& [name, value] : request.prependPaths) paths[name].push_back(value);
    launch["prependPaths"] = std::move(paths);
  }
  return launch;
}

// Stand-ins with the real paths and flags but no content, so the bootstrapper's
// own reader can judge names, launch and icon before a single byte is written.
std::vector<StoredFile> placeholders(const std::vector<InputFile>& inputs) {
  std::vector<StoredFile> files;
  for (const auto& input : inputs) files.push_back({input.path, 0, kEmptySha256, input.executable, {}, {}});
  return files;
}

// Compares whole strings, so a path that differs in case or separators counts as not listed.
bool listsPath(const std::vector<InputFile>& files, const std::string& path) {
  for (const auto& file : files) {
    if (file.path == path) return true;
  }
  return false;
}

struct ScannedInput {
  std::vector<InputFile> app;
  // Component name to its version and files. The map's ordering means components are stored and
  // packed by name, whatever order the request gives them in.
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
  // The folders are tested before any is scanned, so a misplaced output tree is reported without
  // reading through the inputs.
  checkTreeOutside(request.tree, request.appFolder);
  for (const auto& component : request.components) checkTreeOutside(request.tree, component.folder);
  ScannedInput input;
  input.app = scanInputTree(request.appFolder, "application");
  if (input.app.empty()) throw Error("the application folder holds no files");
  for (const auto& component : request.components) {
    requireName(component.name, "component name");
    requireName(component.version, "component version");
    // Checked before the assignment below, which would otherwise replace the first folder's files
    // with the second's.
    if (input.components.count(component.name)) {
      throw Error("component " + component.name + " is given twice");
    }
    input.components[component.name] = {component.version,
                                         scanInputTree(component.folder, "component " + component.name)};
  }
  // Only the application's own files count; an executable that lies in a component is refused.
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
    // The bootstrapper is published under its bare file name, without the folder it came from.
    exe.path = pathToUtf8(request.bootstrapperExe.filename());
    exe.source = resolvedPath(request.bootstrapperExe);
    const auto identity = identityOf(exe.source);
    // A failure here is left in `error` and tested below, together with a missing identity and the
    // size limit.
    exe.size = fs::file_size(exe.source, error);
    exe.executable = true;
    if (identity) exe.identity = *identity;
    if (error || !identity || exe.size > kLargestFile) {
      throw Error("bootstrapper " + pathToUtf8(request.bootstrapperExe) + " cannot be published");
    }
    // Called for its check of the name; the returned path is not needed.
    safeRelativePath(exe.path);
    input.bootstrapper = std::move(exe);
  }
  return input;
}

// Both the trial manifest and the real one start from here, so what the reader accepted in the
// trial is what gets published, apart from file contents.
ManifestContent manifestSkeleton(const ReleaseRequest& request) {
  ManifestContent content;
  content.version = request.version;
  content.platform = request.platform;
  content.minimumBootstrapperVersion = request.minimumBootstrapperVersion;
  content.launch = launchJson(request);
  content.icon = request.icon;
  return content;
}

// Parses a manifest of empty files and drops the result; a request the reader rejects fails here,
// before the long work of storing. The bootstrapper is not part of this trial.
void checkRequest(const ReleaseRequest& request, const ScannedInput& input) {
  ManifestContent trial = manifestSkeleton(request);
  trial.files = placeholders(input.app);
  for (const auto& [name, component] : input.components) {
    trial.components[name] = {component.first, placeholders(component.second)};
  }
  parseReleaseManifest(documentText(manifestJson(trial)), request.version, request.platform);
}

// Files with equal content are counted each time. That suits the progress count, because the
// compressor also reports the bytes of chunks it skips as repeats.
std::uint64_t totalSize(const ScannedInput& input) {
  std::uint64_t total = 0;
  for (const auto& file : input.app) total += file.size;
  for (const auto& [name, component] : input.components) {
    for (const auto& file : component.second) total += file.size;
  }
  if (input.bootstrapper) total += input.bootstrapper->size;
  return total;
}

// Progress shared by the reading thread and the pool's threads.
class SharedProgress {
 public:
  // ProgressMeter has no lock of its own, so calls from several threads have to pass through this
  // mutex.
  SharedProgress(std::string what, std::uint64_t total) : meter_(std::move(what), total) {}
  void advance(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    meter_.advance(bytes);
  }
  void finish() {
    std::lock_guard lock(mutex_);
    meter_.finish();
  }

 private:
  std::mutex mutex_;
  ProgressMeter meter_;
};

// Waits for the pool's jobs when leaving a scope early, before what they use
// is destroyed.
class PoolDrain {
 public:
  // Locals are destroyed in reverse order, so a drain must be declared after everything the pool's
  // jobs refer to. On the normal path the pool has been waited for already.
  explicit PoolDrain(WorkPool& pool) : pool_(pool) {}
  ~PoolDrain() {
    // A destructor that lets an exception out ends the program, and this one may run while another
    // exception is under way.
    try {
      pool_.wait();
    } catch (...) {
      // The failure that left the scope is the one worth reporting.
    }
  }
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;

 private:
  WorkPool& pool_;
};

// Reading, cutting and storing run on this thread; compression on the pool.
// Progress counts bytes read, or bytes compressed when compressing.
class ObjectWriter {
 public:
  // Keeps references to the chunker, the plain store and the progress, and its compressor keeps
  // the encoded store and the pool; all of them must outlive the writer. The compressor is built
  // even when compression is off, but then no file is handed to it.
  ObjectWriter(const ReleaseRequest& request, const Chunker& chunker, ObjectStore& plain, ObjectStore& encoded, WorkPool& pool,
               SharedProgress& progress)
      : chunker_(chunker),
        plain_(plain),
        progress_(progress),
        compress_(request.encoding.compress),
        compressor_(encoded, pool, request.encoding.zstdLevel, [&progress](std::uint64_t n) { progress.advance(n); }) {}

  // Earlier releases' compressed objects, reused for chunks they share.
  void learn(const std::vector<FileEntry>& files) {
    for (const auto& file : files) {
      for (const auto& chunk : file.chunks) {
        // Keyed by the plain chunk's digest. The first encoding learned for a digest is kept, and
        // it must be learned before the chunk is submitted, since `submit` looks it up at once.
        if (chunk.zstd) compressor_.knowEncoding(chunk.sha256, *chunk.zstd);
      }
    }
  }

  StoredFile store(const InputFile& input) {
    const BytesRead onRead = [this](std::uint64_t n) {
      // With compression on, the compressor reports the same bytes later; counting them here too
      // would bring a 10 MB file to 20 MB.
      if (!compress_) progress_.advance(n);
    };
    return storeFile(input, chunker_, plain_, onRead, compress_ ? &compressor_ : nullptr);
  }

  std::vector<StoredFile> storeAll(const std::vector<InputFile>& inputs) {
    std::vector<StoredFile> stored;
    for (const auto& input : inputs) stored.push_back(store(input));
    return stored;
  }

  void attach(std::vector<StoredFile>& files) const {
    // Call this after the pool has been waited for, because encodings are still being recorded
    // until then.
    if (compress_) attachEncodings(files, compressor_);
  }

 private:
  const Chunker& chunker_;
  ObjectStore& plain_;
  SharedProgress& progress_;
  bool compress_;
  ObjectCompressor compressor_;
};

// The file lists of the earlier releases that hold `component` (empty: the
// application's own files), newest first.
std::vector<const std::vector<FileEntry>*> earlierLists(const std::vector<EarlierRelease>& earlier,
                                                        const std::string& component) {
  // The result points into `earlier`, which must stay alive and unchanged while the lists or jobs
  // made from them are in use. A component missing from a release adds no list for it.
  std::vector<const std::vector<FileEntry>*> lists;
  for (const auto& [version, text, manifest] : earlier) {
    if (component.empty()) {
      lists.push_back(&manifest.files);
      continue;
    }
    for (const auto& candidate : manifest.components) {
      if (candidate.name == component) lists.push_back(&candidate.files);
    }
  }
  return lists;
}

// Deltas for every file of `content` that earlier releases had at its path.
std::uint64_t addDeltas(ManifestContent& content, const std::vector<EarlierRelease>& earlier,
                        const EncodingOptions& options, ObjectStore& store, WorkPool& pool) {
  // Each job points at its target in `content` and its deltas end up there, so the file lists must
  // not grow or move until the pool is done.
  std::vector<DeltaJob> jobs = deltaJobs(content.files, earlierLists(earlier, ""), options.deltaMaxSize);
  for (auto& [name, component] : content.components) {
    for (auto& job : deltaJobs(component.files, earlierLists(earlier, name), options.deltaMaxSize)) {
      jobs.push_back(std::move(job));
    }
  }
  std::uint64_t total = 0;
  // A target is processed once per source, so 10 MB with three earlier versions counts as 30 MB of
  // work.
  for (const auto& job : jobs) total += job.target->size * job.sources.size();
  SharedProgress progress("making deltas", total);
  MemoryBudget budget(options.memoryBudget);
  // Declared after the jobs, progress and budget that the pool's lambdas refer to, so that leaving
  // early waits before those are destroyed.
  const PoolDrain drain(pool);
  // Submitting starts once `jobs` is complete: the lambdas hold references to its elements, which
  // further growth would invalidate.
  for (const auto& job : jobs) {
    // The reservation is taken on the pool's thread: a job that waits for
    // memory holds none, and one the pool drops after a failure holds none.
    pool.submit([&job, &store, &progress, &options, &budget] {
      // With a budget of 4 GB, a job needing 2 GB waits while one of 3 GB runs. One needing 5 GB
      // waits until nothing is reserved.
      const MemoryReservation reserved(budget, deltaJobMemory(job, store, budget.bytes(), options.zstdLevel));
      makeDeltas(job, store, options.zstdLevel, budget.bytes());
      progress.advance(job.target->size * job.sources.size());
    });
  }
  // The targets' delta lists are filled by the pool, so they can be counted only after this.
  pool.wait();
  progress.finish();
  std::uint64_t count = 0;
  for (const auto& job : jobs) count += job.target->deltas.size();
  return count;
}

// The channel document: this release for its platform, other platforms kept
// when they carry the same version, the bootstrapper offer kept unless replaced.
Json channelJson(const ReleaseRequest& request, const std::optional<ExistingChannel>& previous,
                 const Json& manifestRef, const std::optional<StoredFile>& bootstrapper) {
  Json platforms = Json::object();
  // Publishing 1.2 for a second platform keeps the first one's entry; publishing 1.3 starts again
  // with this platform alone, as one channel document states one version.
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
  if (previous) {
    auto history = historyAfter(previous->document, request.version);
    if (!history.empty()) channel["history"] = std::move(history);
  }
  if (!request.minimumBootstrapperVersion.empty()) {
    channel["minimumBootstrapperVersion"] = request.minimumBootstrapperVersion;
  }
  // Stays null when there is neither an earlier offer nor a new bootstrapper; the `is_object`
  // tests below rely on that.
  Json offer;
  if (previous && previous->document.contains("bootstrapper") &&
      previous->document.at("bootstrapper").is_object()) {
    offer = previous->document.at("bootstrapper");
  }
  if (bootstrapper) {
    // An offer has a single version for its platforms. Going from 2.0 to 2.1 therefore drops the
    // other platforms' entries, while offering 2.0 again adds to them or replaces this platform's.
    if (!offer.is_object() || offer.value("version", "") != request.bootstrapperVersion) {
      offer = {{"version", request.bootstrapperVersion}, {"platforms", Json::object()}};
    }
    offer["platforms"][request.platform] = fileEntryJson(*bootstrapper);
  }
  if (offer.is_object()) channel["bootstrapper"] = std::move(offer);
  return channel;
}

// A delta from the bootstrapper the replaced channel file offered for this
// platform to the new one, made the same way as for release files.
std::uint64_t addBootstrapperDelta(StoredFile& bootstrapper, const ReleaseRequest& request,
                                   const std::optional<ExistingChannel>& previous, ObjectStore& store) {
  // Returns zero, leaving the entry as it is, when the channel is new, deltas are turned off, or
  // the old offer lacks this platform.
  if (!previous || request.encoding.deltaVersions == 0) return 0;
  const ChannelRelease replaced = parseChannelRelease(documentText(previous->document), request.channel);
  const auto old = replaced.bootstrapper.find(request.platform);
  if (old == replaced.bootstrapper.end()) return 0;
  std::vector<StoredFile> target;
  std::vector<FileEntry> sources = {old->second};
  // A copy is renamed for the matching, so the published entry keeps its new file name; just the
  // deltas are copied back below.
  target.push_back(bootstrapper);
  target.front().path = old->second.path;  // match by the offer, whatever the file is called now
  auto jobs = deltaJobs(target, {&sources}, request.encoding.deltaMaxSize);
  if (jobs.empty()) return 0;
  // Runs on the calling thread once the pool's delta jobs have ended, so it can be given the whole
  // memory budget without a reservation.
  makeDeltas(jobs.front(), store, request.encoding.zstdLevel, request.encoding.memoryBudget);
  bootstrapper.deltas = target.front().deltas;
  return bootstrapper.deltas.size();
}

struct StoredRelease {
  ManifestContent content;
  // A list rather than an optional, so that `attach` can treat it like the other file lists.
  std::vector<StoredFile> bootstrapper;  // none or one
};

// Every object of the release: the chunks, their compressed forms (on a pool
// while the files are read) and the deltas from earlier releases.
StoredRelease storeRelease(const ReleaseRequest& request, const Chunker& chunker, const ScannedInput& input,
                           const std::optional<ExistingChannel>& previous, const std::vector<EarlierRelease>& earlier,
                           ObjectStore& store, ObjectStore& encodedStore, ReleaseSummary& summary) {
  WorkPool pool;
  SharedProgress progress("publishing " + request.version, summary.bytes);
  ObjectWriter writer(request, chunker, store, encodedStore, pool, progress);
  // Last of the locals the jobs depend on: if reading a file throws, the pool is waited for while
  // the writer and the progress still exist.
  const PoolDrain drain(pool);
  // Encodings are learned before the first file is stored, or chunks submitted earlier would be
  // compressed again.
  for (const auto& [version, text, manifest] : earlier) {
    writer.learn(manifest.files);
    for (const auto& component : manifest.components) writer.learn(component.files);
  }
  StoredRelease stored{manifestSkeleton(request), {}};
  ManifestContent& content = stored.content;
  content.files = writer.storeAll(input.app);
  summary.files = content.files.size();
  for (const auto& [name, component] : input.components) {
    content.components[name] = {component.first, writer.storeAll(component.second)};
    // The file count covers the application and its components; the bootstrapper is left out,
    // though its size is part of `summary.bytes`.
    summary.files += component.second.size();
  }
  if (input.bootstrapper) stored.bootstrapper.push_back(writer.store(*input.bootstrapper));
  // Encodings are complete from here on. The pool is used again for the deltas, after the chunk
  // work is finished.
  pool.wait();
  progress.finish();
  writer.attach(content.files);
  for (auto& [name, component] : content.components) writer.attach(component.files);
  writer.attach(stored.bootstrapper);
  summary.deltas = addDeltas(content, earlier, request.encoding, encodedStore, pool);
  if (!stored.bootstrapper.empty()) {
    summary.deltas += addBootstrapperDelta(stored.bootstrapper.front(), request, previous, encodedStore);
  }
  return stored;
}

}  // namespace

// Failures before the channel file is written leave the channel on its previous release; objects
// and a manifest written by then stay in the tree.
ReleaseSummary publishRelease(const ReleaseRequest& request) {
  requireName(request.channel, "channel name");
  requireName(request.version, "version");
  requireName(request.platform, "platform name");
  if (!request.bootstrapperExe.empty()) requireName(request.bootstrapperVersion, "bootstrapper version");
  if (!request.minimumBootstrapperVersion.empty()) {
    requireName(request.minimumBootstrapperVersion, "minimum bootstrapper version");
  }
  if (request.encoding.zstdLevel < 1 || request.encoding.zstdLevel > 22) {
    throw Error("the Zstandard level must be from 1 to 22");
  }
  const Chunker chunker(request.chunkSizes);
  const KeyPair key = readPrivateKey(request.keyFile);
  const ScannedInput input = scanInputs(request);
  checkRequest(request, input);

  const std::string manifestPath = manifestRelativePath(request.version, request.platform);
  std::error_code error;
  // The path depends on version and platform, not on the channel, so a version already published
  // on another channel is refused here too.
  if (fs::exists(request.tree / pathFromUtf8(manifestPath), error)) {
    throw Error(manifestPath + " already exists: a published release is never replaced, "
                "publish a new version or promote this one");
  }
  const auto previous = readExistingChannel(request.tree, request.channel, key.publicKeyPem);

  // Stays empty for a channel's first release, which then has no deltas and no encodings to reuse.
  std::vector<EarlierRelease> earlier;
  if (previous) {
    earlier = earlierManifests(request.tree, previous->document, request.version, request.platform,
                               request.encoding.deltaVersions, key.publicKeyPem);
  }

  // This store, `encodedStore` and `packStore` share one folder and differ in their counters,
  // which lets the summary report plain, encoded and packed objects separately.
  ObjectStore store(request.tree);
  ObjectStore encodedStore(request.tree);
  ReleaseSummary summary;
  summary.bytes = totalSize(input);
  StoredRelease stored = storeRelease(request, chunker, input, previous, earlier, store, encodedStore, summary);
  ManifestContent& content = stored.content;
  std::vector<StoredFile>& bootstrapper = stored.bootstrapper;
  ObjectStore packStore(request.tree);
  if (request.encoding.packs) {
    // Packing has to follow `storeRelease`, because it chooses a chunk's compressed form where one
    // is attached. The application's files go first, then the components by name.
    std::vector<const std::vector<StoredFile>*> fileLists = {&content.files};
    for (const auto& [name, component] : content.components) fileLists.push_back(&component.files);
    content.packs = writePacks(fileLists, packStore);
  }

  const std::string manifestPayload = documentText(manifestJson(content));
  // The finished manifest goes through the reader once more, now with its real chunks, deltas and
  // packs, before it is signed and written.
  parseReleaseManifest(manifestPayload, request.version, request.platform);
  const std::string signedManifest = signDocument(manifestPayload, key);
  writeFileAtomic(request.tree / pathFromUtf8(manifestPath), signedManifest);

  Json manifestRef = {{"manifest", manifestPath},
                      {"sha256", sha256Hex(signedManifest)},
                      {"size", signedManifest.size()}};
  // Uses `encodedStore`, so whatever is written here counts among the new encoded objects in the
  // summary.
  if (request.encoding.compress) manifestRef.update(manifestForms(signedManifest, earlier, encodedStore));
  const Json channel = channelJson(request, previous, manifestRef,
                                   bootstrapper.empty() ? std::nullopt : std::optional(bootstrapper.front()));
  const std::string channelPayload = documentText(channel);
  parseChannelRelease(channelPayload, request.channel);
  // Written last, so the channel file does not name a manifest or objects that are not yet in
  // place.
  writeFileAtomic(channelFilePath(request.tree, request.channel), signDocument(channelPayload, key));

  summary.sequence = channel.at("sequence").get<std::uint64_t>();
  // The counters cover what this run wrote; an object that `put` found already in place adds
  // nothing.
  summary.newObjects = store.objectsWritten();
  summary.newObjectBytes = store.bytesWritten();
  summary.newEncodedObjects = encodedStore.objectsWritten();
  summary.newEncodedBytes = encodedStore.bytesWritten();
  summary.newPacks = packStore.objectsWritten();
  summary.newPackBytes = packStore.bytesWritten();
  return summary;
}

}  // namespace ulvenor::boot::publish

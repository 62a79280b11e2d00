#include "transfer/downloader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/work_pool.h"
#include "codec/object_decoding.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/text.h"
#include "release/digest.h"
#include "transfer/file_writes.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {

namespace {

constexpr int kMaxAttempts = 5;
// An encoded form is an optimisation: after one retry the plain path is cheaper than waiting.
constexpr int kEncodedAttempts = 2;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::size_t kReadBlock = 1 << 20;
// A response body arrives a few KiB at a time: writing each piece on its own
// costs a system call per piece, and under Wine most of a worker's time.
constexpr std::size_t kSinkBuffer = 64 << 10;

// Moves `counted` (bytes of one object included in done) to `now`.
void recount(std::atomic<std::uint64_t>& done, std::uint64_t& counted, std::uint64_t now) {
  if (now >= counted)
    done.fetch_add(now - counted);
  else
    done.fetch_sub(counted - now);
  counted = now;
}

// The size of a usable partial file, deleting one that cannot be measured or is too long.
std::uint64_t resumePoint(const std::filesystem::path& partial, std::uint64_t objectSize) {
  std::error_code error;
  bool exists = std::filesystem::exists(partial, error);
  if (!error && !exists) return 0;
  std::uint64_t size = error ? 0 : std::filesystem::file_size(partial, error);
  if (!error && size <= objectSize) return size;
  std::filesystem::remove(partial, error);
  return 0;
}

// Feeds what a partial file already holds into hash; nothing when it cannot be read.
void hashExisting(const std::filesystem::path& partial, Sha256& hash) {
  FilePtr file = openFile(partial, "rb");
  if (!file) return;
  std::vector<char> buffer(kReadBlock);
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get())) hash.update(buffer.data(), got);
}

bool isRetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

// Back-off before attempt + 1: 1, 2, 4, 8 s, in ticks that watch stop.
void waitBeforeRetry(int attempt, const CancelToken& stop) {
  int ticks = 10 << std::min(attempt - 1, 4);
  for (int tick = 0; tick < ticks; ++tick) {
    stop.throwIfCancelled();
    std::this_thread::sleep_for(kTick);
  }
}

// Writes one object's body to its partial file, hashing as it goes.
class ObjectSink final : public HttpSink {
 public:
  ObjectSink(std::filesystem::path partial, std::uint64_t written, std::uint64_t expected, Sha256& hash,
             std::function<void(std::uint64_t)> progress, ThroughputFloor floor)
      : partial_(std::move(partial)), buffer_(std::make_unique<char[]>(kSinkBuffer)), written_(written),
        expected_(expected), hash_(&hash), progress_(std::move(progress)), floor_(std::move(floor)) {
    open(written_ > 0 ? "ab" : "wb");
  }

  void begin(std::uint64_t start, std::optional<std::uint64_t> length) override {
    floor_.start();
    if (start != written_) {
      // The server ignored the range: start the object over.
      open("wb");
      restartedHash_ = std::make_unique<Sha256>();
      hash_ = restartedHash_.get();
      written_ = 0;
      progress_(0);
    }
    if (!file_) throw Error("cannot write " + pathToUtf8(partial_));
    if (length && written_ + *length != expected_) throw NetworkError("object size differs from the manifest");
  }

  void write(const char* data, std::size_t size) override {
    if (size > expected_ - written_) throw NetworkError("object is larger than the manifest says");
    if (std::fwrite(data, 1, size, file_.get()) != size) throw Error("cannot write " + pathToUtf8(partial_));
    hash_->update(data, size);
    written_ += size;
    progress_(written_);
    floor_.add(size);
  }

  // Flushes and closes the partial file; true when everything reached it.
  bool close() {
    if (!file_) return false;
    bool flushed = std::fflush(file_.get()) == 0;
    return std::fclose(file_.release()) == 0 && flushed;
  }

  std::uint64_t written() const { return written_; }
  std::string hexDigest() { return hash_->hexDigest(); }

 private:
  void open(const char* mode) {
    file_.reset();
    file_ = openFile(partial_, mode);
    if (file_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kSinkBuffer);
  }

  std::filesystem::path partial_;
  std::unique_ptr<char[]> buffer_;  // outlives the stream that writes through it
  FilePtr file_;
  std::uint64_t written_;
  std::uint64_t expected_;
  Sha256* hash_;
  std::unique_ptr<Sha256> restartedHash_;
  std::function<void(std::uint64_t)> progress_;
  ThroughputFloor floor_;
};

// Sets stop when a scope ends, also when the caller's progress callback
// throws, so that the workers end before the pool waits for them.
class StopOnExit {
 public:
  explicit StopOnExit(CancelToken& stop) : stop_(stop) {}
  ~StopOnExit() { stop_.cancel(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  CancelToken& stop_;
};

void removeObject(const std::filesystem::path& objectsDir, std::string_view sha256) {
  std::error_code ignored;
  std::filesystem::remove(objectPath(objectsDir, sha256), ignored);
}

// What a run may find in the cache. A run that began without a cache folder
// finds nothing an earlier run left, so it asks the disk nothing per object.
struct CacheAtStart {
  const std::filesystem::path& objectsDir;
  const bool absent;

  bool holds(std::string_view sha256) const { return !absent && objectExists(objectsDir, sha256); }

  // The bytes a partial file already holds of an object of `size` bytes; 0
  // when there is none or it cannot be used.
  std::uint64_t partialBytes(std::string_view sha256, std::uint64_t size) const {
    if (absent) return 0;
    std::error_code error;
    const std::uint64_t held = std::filesystem::file_size(partialPath(objectsDir, sha256), error);
    return error || held > size ? 0 : held;
  }
};

// Whether the chunk comes cheaper by its plain object: it has no compressed
// form, or an earlier run left so much of the plain object (a fallback that
// failed) that the rest costs less than the compressed form does.
bool takesPlainObject(const Chunk& chunk, const CacheAtStart& cache) {
  if (!chunk.zstd) return true;
  if (cache.holds(chunk.zstd->sha256)) return false;
  const std::uint64_t plainLeft = chunk.size - cache.partialBytes(chunk.sha256, chunk.size);
  const std::uint64_t encodedLeft = chunk.zstd->size - cache.partialBytes(chunk.zstd->sha256, chunk.zstd->size);
  return plainLeft < encodedLeft;
}

// Whether nothing of the chunk is in the cache yet: not its install form,
// nor a partial file of either form, which a fetch of its own would resume.
bool startsAfresh(const Chunk& chunk, const CacheAtStart& cache) {
  if (cache.absent) return true;
  const std::string& form = installFormSha256(chunk);
  return !cache.holds(form) && cache.partialBytes(form, installFormSize(chunk)) == 0 &&
         (!chunk.zstd || cache.partialBytes(chunk.sha256, chunk.size) == 0);
}

// The bytes fetching a chunk counts in the progress total: resumed bytes are
// counted as they are found, an encoded object a killed run left in the
// cache is not counted at all.
std::uint64_t remainingBytes(const Chunk& chunk, const CacheAtStart& cache) {
  if (takesPlainObject(chunk, cache)) return chunk.size;
  return cache.holds(chunk.zstd->sha256) ? 0 : chunk.zstd->size;
}

// The same for an item; a delta counts its own object.
std::uint64_t remainingBytes(const FetchItem& item, const CacheAtStart& cache) {
  if (!item.delta) return remainingBytes(item.object, cache);
  return cache.holds(item.delta->object.sha256) ? 0 : item.delta->object.size;
}

// The objects workers are fetching or decoding now, by digest. Two items may
// name one object (the fallbacks of two deltas that share a chunk): it is
// fetched by one worker, into one partial file, and counted once.
class ObjectsInFlight {
 public:
  explicit ObjectsInFlight(const Downloader::Deliveries& deliveries) : deliveries(deliveries) {}

  // Waits while another worker holds the digest. True when the caller now
  // holds it; false when the object is in the cache or its delivery file
  // (another worker may just have brought it). Throws Cancelled once stop is set.
  bool claim(const std::string& sha256, const CacheAtStart& cache, const CancelToken& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      stop.throwIfCancelled();
      if (!held_.contains(sha256)) break;
      released_.wait_for(lock, kTick);
    }
    if (brought_.contains(sha256) || delivered_.contains(sha256) || cache.holds(sha256)) return false;
    held_.insert(sha256);
    return true;
  }

  // The objects released as brought into the cache, each checked against its digest.
  std::set<std::string, std::less<>> takeBrought() {
    std::lock_guard lock(mutex_);
    return std::move(brought_);
  }
  // The same for those brought to their delivery files.
  std::set<std::string, std::less<>> takeDelivered() {
    std::lock_guard lock(mutex_);
    return std::move(delivered_);
  }

  // broughtIn: the object is where it goes now (its delivery file, or the
  // cache), checked against its digest.
  void release(const std::string& sha256, bool broughtIn) {
    const bool intoCache = broughtIn && !deliveries.contains(sha256);
    {
      std::lock_guard lock(mutex_);
      held_.erase(sha256);
      if (broughtIn) (intoCache ? brought_ : delivered_).insert(sha256);
    }
    released_.notify_all();
    if (intoCache && onBrought) onBrought(sha256);
  }

  // Hears each object brought into the cache, on the thread that brought it.
  Downloader::ObjectReady onBrought;
  // The objects that go to files of their own.
  const Downloader::Deliveries& deliveries;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
  std::set<std::string, std::less<>> brought_;
  std::set<std::string, std::less<>> delivered_;
};

// A digest held in flight for one scope, when the object still has to come.
class InFlightClaim {
 public:
  InFlightClaim(ObjectsInFlight& objects, const std::string& sha256, const CacheAtStart& cache,
                const CancelToken& stop)
      : objects_(objects), sha256_(sha256), held_(objects.claim(sha256, cache, stop)) {}
  ~InFlightClaim() {
    if (held_) objects_.release(sha256_, broughtIn_);
  }
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;

  // False when the object is already in the cache: there is nothing to do.
  bool held() const { return held_; }
  // The holder has put the object into the cache.
  void broughtIn() { broughtIn_ = true; }

 private:
  ObjectsInFlight& objects_;
  const std::string& sha256_;
  const bool held_;
  bool broughtIn_ = false;
};

// Hands back, when a range's fetch ends however it ends, the objects from
// `next` on that it still holds: workers then fetch them one by one.
class RangeClaims {
 public:
  RangeClaims(ObjectsInFlight& inFlight, const PackRange& range) : inFlight_(inFlight), range_(range) {}
  ~RangeClaims() {
    for (std::size_t i = next; i < range_.objects.size(); ++i) inFlight_.release(range_.objects[i]->chunk.sha256, false);
  }
  RangeClaims(const RangeClaims&) = delete;
  RangeClaims& operator=(const RangeClaims&) = delete;

  std::size_t next = 0;

 private:
  ObjectsInFlight& inFlight_;
  const PackRange& range_;
};

}  // namespace

// Largest first, so that the last object to finish is a small one. The
// pieces of one file come one after the other from its start, as large as
// they are together: the file is then written about in order, where a
// write past its end could have the system fill the gap with zeros first.
std::vector<const FetchItem*> Downloader::fetchOrder(
    const std::vector<std::pair<std::uint64_t, const FetchItem*>>& sized) const {
  struct Place {
    std::uint64_t bytes;
    const std::filesystem::path* file;  // null for a whole object
    std::uint64_t offset;
    const FetchItem* item;
  };
  std::map<std::filesystem::path, std::uint64_t> fileBytes;
  for (const auto& [bytes, item] : sized) {
    const Delivery* delivery = deliveryOf(item->object.sha256);
    if (delivery && delivery->offset) fileBytes[delivery->file] += bytes;
  }
  std::vector<Place> places;
  places.reserve(sized.size());
  for (const auto& [bytes, item] : sized) {
    const Delivery* delivery = deliveryOf(item->object.sha256);
    if (delivery && delivery->offset) {
      places.push_back(Place{fileBytes[delivery->file], &delivery->file, *delivery->offset, item});
    } else {
      places.push_back(Place{bytes, nullptr, 0, item});
    }
  }
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.file != nullptr && b.file != nullptr && *a.file != *b.file) return *a.file < *b.file;
    if ((a.file == nullptr) != (b.file == nullptr)) return a.file == nullptr;
    return a.offset < b.offset;
  });
  std::vector<const FetchItem*> order;
  order.reserve(places.size());
  for (const Place& place : places) order.push_back(place.item);
  return order;
}

struct Downloader::Run {
  Run(const std::filesystem::path& objectsDir, const Deliveries& deliveries)
      : cache{objectsDir, cacheIsAbsent(objectsDir)}, inFlight(deliveries) {}

  const CacheAtStart cache;
  std::vector<FetchItem> work;
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  CancelToken stop;
  std::mutex errorMutex;
  std::exception_ptr firstError;
  // Decodes run one at a time, so their buffers are counted once.
  std::mutex decodeGate;
  ObjectsInFlight inFlight;
  // Taken by workers before any item; each range's objects are claimed
  // while it is planned, so that no worker fetches them on its own meanwhile.
  std::vector<PackRange> ranges;
  std::atomic<std::size_t> nextRange{0};
  // Set once the server answers a range with the whole pack.
  std::atomic<bool> rangesRefused{false};
  // The cache's folders this run has made, so that each is made once.
  std::mutex foldersMutex;
  std::set<std::string, std::less<>> folders;

  void makeFolderOf(const std::filesystem::path& objectsDir, std::string_view sha256) {
    std::lock_guard lock(foldersMutex);
    if (folders.contains(sha256.substr(0, 2))) return;
    createDirectories(objectPath(objectsDir, sha256).parent_path());
    folders.emplace(sha256.substr(0, 2));
  }

  void fail(std::exception_ptr error) {
    std::lock_guard lock(errorMutex);
    if (!firstError) firstError = std::move(error);
    stop.cancel();
  }
};

Downloader::Downloader(std::string objectsUrl, std::filesystem::path objectsDir, unsigned workers,
                       SessionFactory makeSession, TransferClock clock)
    : objectsUrl_(std::move(objectsUrl)), objectsDir_(std::move(objectsDir)), workers_(std::max(workers, 1u)),
      makeSession_(std::move(makeSession)), clock_(std::move(clock)) {}

void Downloader::fetchAll(const std::vector<Chunk>& chunks, const CancelToken& cancel, const Progress& progress) {
  std::vector<FetchItem> items;
  items.reserve(chunks.size());
  for (const Chunk& chunk : chunks) items.push_back(FetchItem{chunk, std::nullopt, {}, {}});
  fetchItems(items, cancel, progress);
}

void Downloader::fetchItems(const std::vector<FetchItem>& items, const CancelToken& cancel, const Progress& progress) {
  Run run(objectsDir_, deliveries_);
  run.inFlight.onBrought = objectReady_;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::uint64_t, const FetchItem*>> sized;
  std::uint64_t total = 0;
  for (const FetchItem& item : items) {
    if (!seen.insert(item.object.sha256).second || run.cache.holds(item.object.sha256)) continue;
    const std::uint64_t bytes = remainingBytes(item, run.cache);
    sized.emplace_back(bytes, &item);
    total += bytes;
  }
  run.total.store(total);
  for (const FetchItem* item : fetchOrder(sized)) run.work.push_back(*item);
  planPackRanges(run);

  if (!run.work.empty()) {
    WorkPool pool(static_cast<unsigned>(std::min<std::size_t>(run.work.size(), workers_)));
    const StopOnExit stopOnExit(run.stop);
    for (unsigned i = 0; i < pool.threads(); ++i) pool.submit([this, &run] { runWorker(run); });
    do {
      if (cancel.isCancelled()) run.stop.cancel();
      if (progress) progress(run.done.load(), run.total.load());
    } while (!pool.waitFor(kTick));
  }
  if (progress) progress(run.done.load(), run.total.load());
  verified_ = run.inFlight.takeBrought();
  delivered_ = run.inFlight.takeDelivered();

  cancel.throwIfCancelled();
  if (run.firstError) std::rethrow_exception(run.firstError);
}

void Downloader::runWorker(Run& run) {
  try {
    std::unique_ptr<HttpSession> session = makeSession_();
    while (!run.stop.isCancelled()) {
      const std::size_t r = run.nextRange.fetch_add(1);
      if (r >= run.ranges.size()) break;
      fetchRange(*session, run.ranges[r], run);
    }
    while (!run.stop.isCancelled()) {
      std::uint64_t i = run.next.fetch_add(1);
      if (i >= run.work.size()) break;
      fetchItem(*session, run.work[i], run);
    }
  } catch (...) {
    run.fail(std::current_exception());
  }
}

void Downloader::planPackRanges(Run& run) const {
  if (packs_.empty()) return;
  const PackIndex index(packs_);
  std::vector<std::string> wanted;
  for (const FetchItem& item : run.work) {
    if (!item.delta && index.holds(item.object.sha256) && startsAfresh(item.object, run.cache))
      wanted.push_back(item.object.sha256);
  }
  run.ranges = index.rangesFor(wanted);
  for (const PackRange& range : run.ranges) {
    for (const PackedObject* object : range.objects) run.inFlight.claim(object->chunk.sha256, run.cache, run.stop);
  }
}

void Downloader::fetchRange(HttpSession& session, const PackRange& range, Run& run) {
  const std::string url = objectsUrl_ + range.pack->object.sha256;
  RangeClaims claims(run.inFlight, range);
  for (int attempt = 1; !run.rangesRefused.load(); ++attempt) {
    std::uint64_t counted = 0;  // bytes of the object in progress, counted in done
    PackSink sink(
        range, claims.next, url, ThroughputFloor(url, clock_),
        [&](const PackedObject& object, std::span<const unsigned char> stored) {
          const std::uint64_t bytes = std::exchange(counted, 0);
          if (!takePacked(object, stored, run)) run.done.fetch_sub(bytes);
        },
        [&](const PackedObject& object, const std::string& why) {
          run.done.fetch_sub(std::exchange(counted, 0));
          rejectPacked(object, why, run);
        },
        [&](std::size_t bytes) {
          counted += bytes;
          run.done.fetch_add(bytes);
        });
    std::string failure;
    try {
      session.get(url, range.bytes(claims.next), sink, run.stop);
      claims.next = sink.next();
      failure = "download of " + url + " was truncated";
    } catch (const Cancelled&) {
      claims.next = sink.next();
      throw;
    } catch (const RangeIgnored& ignored) {
      claims.next = sink.next();
      run.done.fetch_sub(counted);
      if (!run.rangesRefused.exchange(true))
        logWarning(std::string(ignored.what()) + "; fetching the objects of packs one by one");
      return;
    } catch (const HttpStatusError& error) {
      claims.next = sink.next();
      failure = error.what();
      if (!isRetryableStatus(error.statusCode)) attempt = kEncodedAttempts;
    } catch (const Error& error) {
      claims.next = sink.next();
      failure = error.what();
    }
    run.done.fetch_sub(counted);
    // Every object was handed on, also when the body ran on past the last one.
    if (claims.next == range.objects.size()) return;
    if (attempt >= kEncodedAttempts || run.stop.isCancelled()) {
      logWarning("pack range not used (" + failure + "); fetching its objects one by one");
      return;
    }
    logWarning("retrying pack range: " + failure);
    waitBeforeRetry(attempt, run.stop);
  }
}

bool Downloader::takePacked(const PackedObject& object, std::span<const unsigned char> stored, Run& run) {
  const Chunk& chunk = object.chunk;
  if (!deliveries_.contains(chunk.sha256)) run.makeFolderOf(objectsDir_, chunk.sha256);
  if (!chunk.zstd) {
    put(chunk.sha256, stored);
  } else {
    std::vector<unsigned char> plain(static_cast<std::size_t>(chunk.size));
    try {
      decodeZstdInto(stored, {}, plain, run.stop);
    } catch (const Cancelled&) {
      throw;
    } catch (const Error& failure) {
      rejectPacked(object, failure.what(), run);
      return false;
    }
    if (sha256Hex(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())) != chunk.sha256) {
      rejectPacked(object, "it decodes to other bytes", run);
      return false;
    }
    put(chunk.sha256, plain);
  }
  run.inFlight.release(chunk.sha256, true);
  return true;
}

void Downloader::rejectPacked(const PackedObject& object, const std::string& why, Run& run) {
  logWarning("packed object " + object.storedSha256() + " not used (" + why + "); fetching it on its own");
  run.inFlight.release(object.chunk.sha256, false);
}

void Downloader::fetchItem(HttpSession& session, const FetchItem& item, Run& run) {
  if (!item.delta) {
    fetchChunk(session, item.object, run, false);
    return;
  }
  try {
    fetchByDelta(session, item, run);
    return;
  } catch (const Cancelled&) {
    throw;
  } catch (const Error& failure) {
    if (run.stop.isCancelled()) throw;
    logWarning("delta for " + item.object.sha256 + " not used (" + failure.what() + "); fetching its chunks");
  }
  for (const Chunk& chunk : item.fallback) fetchChunk(session, chunk, run, true);
}

void Downloader::fetchChunk(HttpSession& session, const Chunk& chunk, Run& run, bool addToTotal) {
  InFlightClaim claim(run.inFlight, chunk.sha256, run.cache, run.stop);
  if (!claim.held()) return;
  if (addToTotal) run.total.fetch_add(remainingBytes(chunk, run.cache));
  if (!takesPlainObject(chunk, run.cache)) {
    try {
      fetchCompressed(session, chunk, run);
      claim.broughtIn();
      return;
    } catch (const Cancelled&) {
      throw;
    } catch (const Error& failure) {
      if (run.stop.isCancelled()) throw;
      logWarning("compressed form of " + chunk.sha256 + " not used (" + failure.what() + "); fetching it plain");
      run.total.fetch_add(chunk.size);
    }
  }
  fetchOne(session, chunk, run.stop, run.done, kMaxAttempts, run.cache.absent);
  claim.broughtIn();
}

void Downloader::fetchCompressed(HttpSession& session, const Chunk& chunk, Run& run) {
  const EncodedObject& encoded = *chunk.zstd;
  const bool verified = fetchEncoded(session, encoded, run);
  try {
    createDirectories(objectPath(objectsDir_, chunk.sha256).parent_path());
    std::lock_guard gate(run.decodeGate);
    decompressObjectFile(objectPath(objectsDir_, encoded.sha256), encoded, verified,
                         decodingPath(objectsDir_, chunk.sha256), chunk.size, chunk.sha256, run.stop);
  } catch (...) {
    removeObject(objectsDir_, encoded.sha256);
    throw;
  }
  commit(chunk.sha256, decodingPath(objectsDir_, chunk.sha256));
  removeObject(objectsDir_, encoded.sha256);
}

void Downloader::fetchByDelta(HttpSession& session, const FetchItem& item, Run& run) {
  InFlightClaim claim(run.inFlight, item.object.sha256, run.cache, run.stop);
  if (!claim.held()) return;
  const FileDelta& delta = *item.delta;
  const bool verified = fetchEncoded(session, delta.object, run);
  try {
    createDirectories(objectPath(objectsDir_, item.object.sha256).parent_path());
    std::lock_guard gate(run.decodeGate);
    applyDeltaFile(objectPath(objectsDir_, delta.object.sha256), delta, verified, item.reference,
                   decodingPath(objectsDir_, item.object.sha256), item.object.size, item.object.sha256, run.stop);
  } catch (...) {
    removeObject(objectsDir_, delta.object.sha256);
    throw;
  }
  commit(item.object.sha256, decodingPath(objectsDir_, item.object.sha256));
  claim.broughtIn();
  removeObject(objectsDir_, delta.object.sha256);
}

bool Downloader::fetchEncoded(HttpSession& session, const EncodedObject& encoded, Run& run) {
  if (run.cache.holds(encoded.sha256)) return false;
  fetchOne(session, Chunk{encoded.sha256, encoded.size, std::nullopt}, run.stop, run.done, kEncodedAttempts,
           run.cache.absent);
  return true;
}

void Downloader::fetchOne(HttpSession& session, const Chunk& chunk, const CancelToken& stop,
                          std::atomic<std::uint64_t>& done, int attempts, bool noPartial) {
  createDirectories(objectPath(objectsDir_, chunk.sha256).parent_path());
  std::uint64_t counted = 0;
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      attemptFetch(session, chunk, stop, done, counted, noPartial && attempt == 1);
      return;
    } catch (const Cancelled&) {
      throw;
    } catch (const HttpStatusError& error) {
      if (error.statusCode == 416) {
        std::error_code ignored;
        std::filesystem::remove(partialPath(objectsDir_, chunk.sha256), ignored);
        recount(done, counted, 0);
      } else if (!isRetryableStatus(error.statusCode)) {
        throw;
      }
      if (attempt >= attempts) throw;
      failure = error.what();
    } catch (const Error& error) {
      if (attempt >= attempts) throw;
      failure = error.what();
    }
    logWarning("retrying object: " + failure);
    waitBeforeRetry(attempt, stop);
  }
}

void Downloader::attemptFetch(HttpSession& session, const Chunk& chunk, const CancelToken& stop,
                              std::atomic<std::uint64_t>& done, std::uint64_t& counted, bool noPartial) {
  auto partial = partialPath(objectsDir_, chunk.sha256);
  std::uint64_t resume = noPartial ? 0 : resumePoint(partial, chunk.size);
  recount(done, counted, resume);

  Sha256 hash;
  if (resume > 0) hashExisting(partial, hash);
  const std::string url = objectsUrl_ + chunk.sha256;
  ObjectSink sink(partial, resume, chunk.size, hash, [&](std::uint64_t written) { recount(done, counted, written); },
                  ThroughputFloor(url, clock_));
  if (resume < chunk.size) session.get(url, ByteRange{resume, std::nullopt}, sink, stop);

  if (!sink.close() || sink.written() != chunk.size)
    throw NetworkError("object " + chunk.sha256 + " is truncated");
  if (sink.hexDigest() != chunk.sha256) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    recount(done, counted, 0);
    throw NetworkError("object " + chunk.sha256 + " failed hash verification");
  }
  commit(chunk.sha256, partial);
}

const Delivery* Downloader::deliveryOf(std::string_view sha256) const {
  const auto found = deliveries_.find(sha256);
  return found == deliveries_.end() ? nullptr : &found->second;
}

void Downloader::commit(std::string_view sha256, const std::filesystem::path& verified) const {
  const Delivery* delivery = deliveryOf(sha256);
  if (!delivery) {
    commitObject(objectsDir_, sha256, verified);
  } else if (!delivery->offset) {
    renameReplacing(verified, delivery->file);
  } else {
    copyAt(verified, delivery->file, *delivery->offset);
    std::error_code ignored;
    std::filesystem::remove(verified, ignored);
  }
}

void Downloader::put(std::string_view sha256, std::span<const unsigned char> bytes) const {
  const Delivery* delivery = deliveryOf(sha256);
  // Written under its final name, or at its place: a run killed meanwhile
  // leaves a file that the next run checks before it reuses any of it.
  if (!delivery) {
    putObject(objectsDir_, sha256, bytes);
  } else if (!delivery->offset) {
    writeUnflushed(delivery->file, bytes);
  } else {
    writeAt(delivery->file, *delivery->offset, bytes);
  }
}

}  // namespace ulvenor::boot

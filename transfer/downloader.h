// Fetches the objects a release needs into the object cache with a small pool
// of workers: largest first, resuming partial files, verifying size and
// SHA-256 before an object enters the cache, retrying transient failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_token.h"
#include "release/file_entry.h"
#include "release/object_packs.h"
#include "transfer/http_session.h"
#include "transfer/pack_reading.h"
#include "transfer/transfer_pace.h"

namespace ulvenor::boot {

// One object the cache should hold, and the way the planner chose to get it.
struct FetchItem {
  // Plain bytes named by their digest. Its compressed form, when published,
  // is fetched and decoded first; the plain object when that fails.
  Chunk object;
  // A delta that rebuilds `object`, a whole file, from the installed file at
  // `reference`; when it fails, `fallback` (chunks of that file) is fetched
  // instead, each as above.
  std::optional<FileDelta> delta;
  std::filesystem::path reference;
  std::vector<Chunk> fallback;
};

// Where an object goes instead of the cache: the whole of `file`, or, for a
// piece of a larger file, its bytes at `offset` of `file`, which exists.
struct Delivery {
  std::filesystem::path file;
  std::optional<std::uint64_t> offset;
  bool operator==(const Delivery&) const = default;
};

class Downloader {
 public:
  using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
  using SessionFactory = std::function<std::unique_ptr<HttpSession>()>;
  using ObjectReady = std::function<void(const std::string& sha256)>;
  // Where objects go instead of the cache, by digest.
  using Deliveries = std::map<std::string, Delivery, std::less<>>;

  // objectsUrl ends in "/"; an object's URL is objectsUrl + its sha256.
  // workers below 1 count as 1. Each worker gets its own session from makeSession.
  // An object whose body brings fewer than kMinimumWindowBytes in a
  // kThroughputWindow (by clock) fails that attempt as too slow.
  Downloader(std::string objectsUrl, std::filesystem::path objectsDir, unsigned workers,
             SessionFactory makeSession = makeHttpSession, TransferClock clock = steadyNow);

  // Returns once every object of chunks is in the cache (or its delivery
  // file). Progress runs on the calling thread, at once and then every
  // 100 ms, and once at the end; it counts bytes on the wire, and its total
  // grows when a fallback is needed.
  // Throws Cancelled when cancel was set, otherwise the first worker failure.
  void fetchAll(const std::vector<Chunk>& chunks, const CancelToken& cancel, const Progress& progress);
  // Chunks that `packs` hold are then taken from ranges of them, while the
  // server answers ranges; each object is checked against its own digest,
  // and one that fails, or whose range fails twice, is fetched on its own.
  void usePacks(std::vector<Pack> packs) { packs_ = std::move(packs); }

  // Called on a worker thread each time an object the fetch brings is in the
  // cache, checked against its digest (the objects of verifiedThisRun, as
  // they come); it must return quickly and must not throw.
  void onObjectReady(ObjectReady ready) { objectReady_ = std::move(ready); }

  // The plain objects the last fetch brought into the cache, each checked
  // against its digest over the bytes written: not those already there.
  const std::set<std::string, std::less<>>& verifiedThisRun() const { return verified_; }

  // Objects that go where `deliveries` says instead of into the cache, once
  // checked against their digest (through their partial file, as ever, so a
  // stopped run resumes them): files of their own, written or moved into
  // place, and pieces of larger files, written at their place. They skip
  // the cache, and a file of pieces needs no building from it. Such an
  // object is not announced to onObjectReady; one the cache already holds
  // stays there.
  void deliverTo(Deliveries deliveries) { deliveries_ = std::move(deliveries); }
  // The objects of deliverTo the last fetch wrote to their files, each
  // checked against its digest over the bytes written.
  const std::set<std::string, std::less<>>& delivered() const { return delivered_; }

  // As fetchAll, for items that may name a delta. Returns once every item's
  // object is in the cache (or its delivery file); for an item whose delta fails, its fallback
  // chunks are fetched instead. A chunk that several fallbacks name is
  // fetched and counted once.
  void fetchItems(const std::vector<FetchItem>& items, const CancelToken& cancel, const Progress& progress);

 private:
  struct Run;
  void runWorker(Run& run);
  // The items (with the bytes each costs) in the order workers take them.
  std::vector<const FetchItem*> fetchOrder(const std::vector<std::pair<std::uint64_t, const FetchItem*>>& sized) const;
  // Chooses the ranges of packs that bring the plain items this run fetches
  // from scratch, and claims their objects for them.
  void planPackRanges(Run& run) const;
  void fetchRange(HttpSession& session, const PackRange& range, Run& run);
  // Decodes an object taken from a pack when it is compressed, and puts the
  // chunk into the cache once its digest matches; false (and the object
  // given up) when it cannot be decoded to the chunk.
  bool takePacked(const PackedObject& object, std::span<const unsigned char> stored, Run& run);
  // Gives up an object taken from a pack: a worker fetches it on its own.
  void rejectPacked(const PackedObject& object, const std::string& why, Run& run);
  void fetchItem(HttpSession& session, const FetchItem& item, Run& run);
  // Brings a chunk into the cache unless it is there or another worker brings
  // it; addToTotal counts its bytes in the progress total first (a fallback's).
  void fetchChunk(HttpSession& session, const Chunk& chunk, Run& run, bool addToTotal);
  void fetchCompressed(HttpSession& session, const Chunk& chunk, Run& run);
  void fetchByDelta(HttpSession& session, const FetchItem& item, Run& run);
  // Brings an encoded object into the cache unless it is there; true when
  // this call fetched (and so verified) it.
  bool fetchEncoded(HttpSession& session, const EncodedObject& encoded, Run& run);
  // noPartial: no partial file of the object can exist yet (the run began
  // without a cache), so the first attempt does not look for one.
  void fetchOne(HttpSession& session, const Chunk& chunk, const CancelToken& stop,
                std::atomic<std::uint64_t>& done, int attempts, bool noPartial);
  // One attempt: returns once the object is verified and committed.
  void attemptFetch(HttpSession& session, const Chunk& chunk, const CancelToken& stop,
                    std::atomic<std::uint64_t>& done, std::uint64_t& counted, bool noPartial);
  // Where the object goes instead of the cache, or null.
  const Delivery* deliveryOf(std::string_view sha256) const;
  // Moves (for a piece, copies and removes) a file holding an object's
  // checked bytes to where the object goes: its delivery, or the cache.
  // Throws Error, SystemError.
  void commit(std::string_view sha256, const std::filesystem::path& verified) const;
  // Writes an object's checked bytes to where it goes; throws Error.
  void put(std::string_view sha256, std::span<const unsigned char> bytes) const;

  std::string objectsUrl_;
  std::filesystem::path objectsDir_;
  unsigned workers_;
  SessionFactory makeSession_;
  TransferClock clock_;
  std::vector<Pack> packs_;
  ObjectReady objectReady_;
  Deliveries deliveries_;
  std::set<std::string, std::less<>> verified_;
  std::set<std::string, std::less<>> delivered_;
};

}  // namespace ulvenor::boot

// Taking objects out of packs: which ranges of which packs bring the chunks a
// download wants, and splitting one range's body back into its objects, each
// checked against its own digest before anybody uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "release/object_packs.h"
#include "transfer/http_session.h"
#include "transfer/transfer_pace.h"

namespace ulvenor::boot {

// A range is cut here, so that workers share a large pack and a failed or
// cancelled range costs little to fetch again.
inline constexpr std::uint64_t kMaxPackRange = 8 << 20;

// Objects of one pack lying back to back, fetched with one request.
struct PackRange {
  const Pack* pack = nullptr;
  std::vector<const PackedObject*> objects;  // in pack order, each right after the one before

  // The bytes of the objects from index `first` on.
  ByteRange bytes(std::size_t first = 0) const;
};

// Where the chunks the packs hold lie, by the chunk's digest. Refers into
// `packs`, which must outlive it.
class PackIndex {
 public:
  explicit PackIndex(const std::vector<Pack>& packs);

  // The ranges that bring `chunks` (digests of chunks the packs hold; others
  // are left out), in pack order: runs of adjacent objects, each cut at
  // kMaxPackRange bytes. A digest listed twice is fetched once.
  std::vector<PackRange> rangesFor(const std::vector<std::string>& chunks) const;
  bool holds(std::string_view chunkSha256) const { return where_.contains(chunkSha256); }

 private:
  struct Place {
    const Pack* pack;
    std::size_t index;
  };
  std::unordered_map<std::string_view, Place> where_;
};

// The server answered a range request with the whole resource.
class RangeIgnored : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Receives the body of one PackRange from its object `first` on. Hands each
// object whose bytes match its install form's digest to `take`, and each one
// that does not to `reject`, then goes on with the next; `arrived` hears of
// every block. Throws RangeIgnored when the body starts elsewhere,
// NetworkError when it is longer than the objects, declares another length
// or comes too slowly, and what the callbacks throw.
class PackSink final : public HttpSink {
 public:
  using Take = std::function<void(const PackedObject& object, std::span<const unsigned char> stored)>;
  using Reject = std::function<void(const PackedObject& object, const std::string& why)>;
  using Arrived = std::function<void(std::size_t bytes)>;

  PackSink(const PackRange& range, std::size_t first, std::string url, ThroughputFloor floor, Take take,
           Reject reject, Arrived arrived);

  void begin(std::uint64_t offset, std::optional<std::uint64_t> length) override;
  void write(const char* data, std::size_t size) override;

  // The index of the first object not yet handed on: where a retry starts.
  std::size_t next() const { return next_; }
  // Bytes of that object received so far.
  std::size_t pending() const { return buffer_.size(); }

 private:
  void finishObject();

  const PackRange& range_;
  std::size_t next_;
  std::string url_;
  ThroughputFloor floor_;
  Take take_;
  Reject reject_;
  Arrived arrived_;
  std::vector<unsigned char> buffer_;
};

}  // namespace ulvenor::boot

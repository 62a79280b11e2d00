/*
 * Plans which byte ranges of the packs to request and splits each response body back into objects.
 * The index maps chunk digests to places in the packs, and sorting those places lets adjacent
 * objects share one request. The sink gathers and hashes one object at a time before it turns to
 * the next; begin must run before the first write of each body.
 */
#include "transfer/pack_reading.h"

#include <algorithm>
#include <map>

#include "base/error.h"
#include "release/digest.h"

namespace ulvenor::boot {

ByteRange PackRange::bytes(std::size_t first) const {
  // Needs at least one object. With objects at 100 (40 bytes) and 140 (60 bytes), first = 1 gives
  // offset 140 and length 60.
  const PackedObject& last = *objects.back();
  const std::uint64_t offset = objects.at(first)->offset;
  return ByteRange{offset, last.offset + last.storedSize() - offset};
}

PackIndex::PackIndex(const std::vector<Pack>& packs) {
  for (const Pack& pack : packs) {
    for (std::size_t i = 0; i < pack.objects.size(); ++i) {
      // emplace keeps the first place when a digest occurs twice.
      where_.emplace(pack.objects[i].chunk.sha256, Place{&pack, i});
    }
  }
}

std::vector<PackRange> PackIndex::rangesFor(const std::vector<std::string>& chunks) const {
  // Ordered by pack, then by place in it, so that neighbours meet.
  std::map<const Pack*, std::vector<std::size_t>> wanted;
  for (const std::string& sha256 : chunks) {
    const auto found = where_.find(sha256);
    if (found != where_.end()) wanted[found->second.pack].push_back(found->second.index);
  }
  std::vector<PackRange> ranges;
  for (auto& [pack, indexes] : wanted) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    std::size_t previous = 0;
    for (std::size_t index : indexes) {
      const PackedObject& object = pack->objects[index];
      // previous starts at 0, yet index 1 cannot join by mistake: the last range still belongs to
      // another pack then. An object larger than the limit gets a range of its own.
      const bool joins = !ranges.empty() && ranges.back().pack == pack && index == previous + 1 &&
                         ranges.back().bytes().length.value() + object.storedSize() <= kMaxPackRange;
      if (!joins) ranges.push_back(PackRange{pack, {}});
      ranges.back().objects.push_back(&object);
      previous = index;
    }
  }
  return ranges;
}

PackSink::PackSink(const PackRange& range, std::size_t first, std::string url, ThroughputFloor floor, Take take,
                   Reject reject, Arrived arrived)
    : range_(range), next_(first), url_(std::move(url)), floor_(std::move(floor)), take_(std::move(take)),
      reject_(std::move(reject)), arrived_(std::move(arrived)) {}

void PackSink::begin(std::uint64_t offset, std::optional<std::uint64_t> length) {
  floor_.start();
  // A retry asks from the start of object next_, so a part of it left from a broken body must go.
  buffer_.clear();
  const ByteRange asked = range_.bytes(next_);
  if (offset != asked.offset) throw RangeIgnored("server ignored the range asked of " + url_);
  if (length && *length != asked.length) throw NetworkError("pack range of " + url_ + " differs from the manifest");
}

void PackSink::write(const char* data, std::size_t size) {
  while (size > 0) {
    if (next_ >= range_.objects.size()) throw NetworkError("pack range of " + url_ + " is longer than asked");
    const PackedObject& object = *range_.objects[next_];
    // With 4 of 10 bytes buffered, a block of 9 gives 6 to this object and 3 to the next.
    const std::size_t wanted = static_cast<std::size_t>(object.storedSize()) - buffer_.size();
    const std::size_t used = std::min(wanted, size);
    buffer_.insert(buffer_.end(), data, data + used);
    data += used;
    size -= used;
    arrived_(used);
    floor_.add(used);
    if (buffer_.size() == object.storedSize()) finishObject();
  }
}

void PackSink::finishObject() {
  const PackedObject& object = *range_.objects[next_];
  const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
  if (sha256Hex(bytes) == object.storedSha256()) {
    take_(object, buffer_);
  } else {
    reject_(object, "it failed hash verification");
  }
  buffer_.clear();
  // Not reached when the callback throws, so next_ still names this object for a retry.
  ++next_;
}

}  // namespace ulvenor::boot

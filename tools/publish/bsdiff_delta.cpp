#include "tools/publish/bsdiff_delta.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "base/error.h"
#include "codec/little_endian.h"
#include "tools/publish/difference_split.h"

namespace ulvenor::boot::publish {
namespace {

using Index = std::int64_t;

// A stretch of the new file that also occurs in the old one.
struct Match {
  Index oldPosition = 0;
  Index length = 0;
};

Index commonLength(const unsigned char* a, Index aSize, const unsigned char* b, Index bSize) {
  Index n = std::min(aSize, bSize), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest prefix of `target` found in the old file, by binary search
// over its sorted suffixes. An old file under 2 GiB takes 4-byte indices,
// half the memory of the 8-byte ones larger files need.
class SuffixSearch {
 public:
  explicit SuffixSearch(Bytes old) : old_(old) {
    int result = 0;
    if (old.size() < kNarrowLimit) {
      narrow_.resize(old.size());
      if (!old.empty()) result = divsufsort(old.data(), narrow_.data(), static_cast<saidx_t>(old.size()));
    } else {
      wide_.resize(old.size());
      result = divsufsort64(old.data(), wide_.data(), static_cast<saidx64_t>(old.size()));
    }
    if (result == kOutOfMemory) throw std::bad_alloc();
    if (result != 0) throw Error("cannot sort the suffixes of the old file");
  }

  Match longest(const unsigned char* target, Index targetSize) const {
    const Index oldSize = static_cast<Index>(old_.size());
    if (oldSize == 0 || targetSize == 0) return {};
    Index low = 0, high = oldSize - 1;
    while (high - low > 1) {
      const Index middle = low + (high - low) / 2;
      const Index at = suffix(middle);
      const Index n = std::min(oldSize - at, targetSize);
      if (std::memcmp(old_.data() + at, target, static_cast<std::size_t>(n)) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const Index lowAt = suffix(low), highAt = suffix(high);
    const Index lowLength = commonLength(old_.data() + lowAt, oldSize - lowAt, target, targetSize);
    const Index highLength = commonLength(old_.data() + highAt, oldSize - highAt, target, targetSize);
    if (lowLength >= highLength) return {lowAt, lowLength};
    return {highAt, highLength};
  }

 private:
  static constexpr std::size_t kNarrowLimit = std::size_t{1} << 31;
  static constexpr int kOutOfMemory = -2;  // divsufsort's answer when its work space cannot be had

  Index suffix(Index rank) const { return narrow_.empty() ? wide_[rank] : narrow_[rank]; }

  Bytes old_;
  std::vector<saidx_t> narrow_;
  std::vector<saidx64_t> wide_;
};

// Walks the new file, finding for each region an approximate match in the old
// file (extended forwards from the previous match and backwards from the next
// exact one), and records it as add, extra and seek.
class DeltaBuilder {
 public:
  DeltaBuilder(Bytes old, Bytes now) : old_(old), new_(now), search_(old) {}

  BsdiffRecords run() {
    Index scan = 0, length = 0, position = 0;
    Index lastScan = 0, lastPosition = 0, lastOffset = 0;
    const Index newSize = size(new_);
    while (scan < newSize) {
      Index oldScore = 0;
      Index scored = scan += length;
      for (; scan < newSize; ++scan) {
        const Match match = search_.longest(new_.data() + scan, newSize - scan);
        position = match.oldPosition;
        length = match.length;
        // Bytes of the candidate match that the previous alignment gets right anyway.
        for (; scored < scan + length; ++scored) {
          if (sameAt(scored + lastOffset, scored)) ++oldScore;
        }
        if ((length == oldScore && length != 0) || length > oldScore + 8) break;
        if (sameAt(scan + lastOffset, scan)) --oldScore;
      }
      if (length != oldScore || scan == newSize) {
        emit(lastScan, lastPosition, scan, position);
        lastScan = scan - backward_;
        lastPosition = position - backward_;
        lastOffset = position - scan;
      }
    }
    return std::move(streams_);
  }

 private:
  static Index size(Bytes bytes) { return static_cast<Index>(bytes.size()); }

  bool sameAt(Index oldIndex, Index newIndex) const {
    return oldIndex >= 0 && oldIndex < size(old_) && old_[oldIndex] == new_[newIndex];
  }

  // How far the alignment at lastScan/lastPosition is worth following forwards:
  // the length where matches minus mismatches peaks.
  Index forwardLength(Index lastScan, Index lastPosition, Index scan) const {
    Index score = 0, best = 0, length = 0;
    for (Index i = 0; lastScan + i < scan && lastPosition + i < size(old_);) {
      if (old_[lastPosition + i] == new_[lastScan + i]) ++score;
      ++i;
      if (score * 2 - i > best * 2 - length) {
        best = score;
        length = i;
      }
    }
    return length;
  }

  // The same backwards from the next match at scan/position.
  Index backwardLength(Index lastScan, Index scan, Index position) const {
    if (scan >= size(new_)) return 0;
    Index score = 0, best = 0, length = 0;
    for (Index i = 1; scan >= lastScan + i && position >= i; ++i) {
      if (old_[position - i] == new_[scan - i]) ++score;
      if (score * 2 - i > best * 2 - length) {
        best = score;
        length = i;
      }
    }
    return length;
  }

  void emit(Index lastScan, Index lastPosition, Index scan, Index position) {
    Index forward = forwardLength(lastScan, lastPosition, scan);
    Index backward = backwardLength(lastScan, scan, position);
    if (lastScan + forward > scan - backward) {
      // The two extensions overlap: split where the forward one stops winning.
      const Index overlap = (lastScan + forward) - (scan - backward);
      Index score = 0, best = 0, keep = 0;
      for (Index i = 0; i < overlap; ++i) {
        if (new_[lastScan + forward - overlap + i] == old_[lastPosition + forward - overlap + i]) ++score;
        if (new_[scan - backward + i] == old_[position - backward + i]) --score;
        if (score > best) {
          best = score;
          keep = i + 1;
        }
      }
      forward += keep - overlap;
      backward -= keep;
    }
    for (Index i = 0; i < forward; ++i) {
      streams_.difference.push_back(static_cast<char>(new_[lastScan + i] - old_[lastPosition + i]));
    }
    const Index extraStart = lastScan + forward, extraEnd = scan - backward;
    streams_.extra.append(reinterpret_cast<const char*>(new_.data() + extraStart),
                          static_cast<std::size_t>(extraEnd - extraStart));
    appendU64(streams_.control, static_cast<std::uint64_t>(forward));
    appendU64(streams_.control, static_cast<std::uint64_t>(extraEnd - extraStart));
    appendU64(streams_.control, static_cast<std::uint64_t>((position - backward) - (lastPosition + forward)));
    backward_ = backward;
  }

  Bytes old_;
  Bytes new_;
  SuffixSearch search_;
  BsdiffRecords streams_;
  Index backward_ = 0;
};

// `control`, records of kBsdiffRecordSize bytes, in the compact form.
std::string compactRecords(const std::string& control) {
  std::string out;
  for (std::size_t at = 0; at + kBsdiffRecordSize <= control.size(); at += kBsdiffRecordSize) {
    const auto* record = reinterpret_cast<const unsigned char*>(control.data()) + at;
    const std::uint64_t copyLength = readU64(record + 8);
    const auto moved = static_cast<std::int64_t>(readU64(record + 16) - copyLength);
    appendVarint(out, readU64(record));
    appendVarint(out, copyLength);
    appendVarint(out, static_cast<std::uint64_t>(moved << 1) ^ static_cast<std::uint64_t>(moved >> 63));
  }
  return out;
}

}  // namespace

BsdiffRecords matchBsdiff(Bytes oldBytes, Bytes newBytes) { return DeltaBuilder(oldBytes, newBytes).run(); }

std::string makeBsdiffDelta(Bytes oldBytes, Bytes newBytes, int level) {
  // The builder and its suffix array are gone before the streams are
  // compressed: the array is the largest thing a delta holds.
  const BsdiffRecords records = matchBsdiff(oldBytes, newBytes);
  return packBsdiffDelta(records, newBytes.size(), level);
}

std::string packBsdiffDelta(const BsdiffRecords& records, std::uint64_t newSize, int level, BsdiffRecordForm form,
                            Bytes reference) {
  const DifferenceSplit split = splitDifference(asBytes(records.difference));
  const std::string compact = form == BsdiffRecordForm::kCompact ? compactRecords(records.control) : std::string();
  std::array<std::string_view, kBsdiffStreamCount> streams;
  streams[static_cast<std::size_t>(BsdiffStream::Control)] =
      form == BsdiffRecordForm::kCompact ? std::string_view(compact) : std::string_view(records.control);
  streams[static_cast<std::size_t>(BsdiffStream::ZeroRuns)] = split.zeroRuns;
  streams[static_cast<std::size_t>(BsdiffStream::ChangedRuns)] = split.changedRuns;
  streams[static_cast<std::size_t>(BsdiffStream::ChangedBytes)] = split.changedBytes;
  streams[static_cast<std::size_t>(BsdiffStream::Extra)] = records.extra;
  std::array<std::string, kBsdiffStreamCount> compressed;
  for (std::size_t i = 0; i < kBsdiffStreamCount; ++i) {
    const Bytes prefix = i == static_cast<std::size_t>(BsdiffStream::Extra) ? extraPrefixOf(form, reference) : Bytes();
    compressed[i] = zstdCompress(asBytes(streams[i]), prefix, level, kBsdiffStreamWindowLog);
  }
  std::string delta(bsdiffMagicOf(form));
  for (const std::string& stream : compressed) appendU64(delta, stream.size());
  appendU64(delta, newSize);
  for (const std::string& stream : compressed) delta += stream;
  return delta;
}

}  // namespace ulvenor::boot::publish

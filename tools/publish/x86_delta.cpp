#include "tools/publish/x86_delta.h"

#include <algorithm>
#include <vector>

#include "codec/bsdiff_layout.h"
#include "codec/extra_code_operands.h"
#include "codec/little_endian.h"
#include "codec/pe_image.h"
#include "codec/reference_prediction.h"
#include "codec/x86_delta_header.h"
#include "codec/x86_delta_layout.h"
#include "codec/x86_references.h"
#include "tools/publish/bsdiff_delta.h"

namespace ulvenor::boot::publish {
namespace {

// `file` with the operand of every relative reference set to zero.
std::vector<unsigned char> masked(Bytes file, const std::vector<Reference>& references) {
  std::vector<unsigned char> out(file.begin(), file.end());
  for (Reference reference : references) {
    if (reference.kind() != ReferenceKind::kRelative) continue;
    std::fill_n(out.begin() + reference.offset(), reference.width(), 0);
  }
  return out;
}

// The 16 bytes of `zeroed` (a masked file) where `image` stores relative
// address `target`, folded into 8 bytes; zero when no file bytes hold it.
std::uint64_t contentKey(const PeImage& image, const std::vector<unsigned char>& zeroed, std::uint32_t target) {
  constexpr std::uint32_t kKeyedBytes = 16;
  const std::optional<std::uint32_t> offset = image.offsetOf(target);
  if (!offset) return 0;
  std::uint64_t key = 0xcbf29ce484222325ull;  // FNV-1a
  for (std::uint32_t i = 0; i < kKeyedBytes && *offset + i < zeroed.size(); ++i) {
    key = (key ^ zeroed[*offset + i]) * 0x100000001b3ull;
  }
  return key;
}

// What matching sees: every reference's operand replaced by the key of the
// bytes it points at. Those stay the same when the code around them moves,
// so a call or a table entry whose target merely moved still matches; a
// table masked as zeros would match anything, and left as it is, nothing
// once the code has shifted.
std::vector<unsigned char> matchingView(Bytes file, const PeImage& image, std::uint32_t rules) {
  const std::vector<Reference> references = findReferences(image, file, rules);
  const std::vector<unsigned char> zeroed = masked(file, references);
  std::vector<unsigned char> out = zeroed;
  for (Reference reference : references) {
    const std::optional<std::uint32_t> target = referenceTarget(image, file, reference);
    if (!target) continue;
    const std::uint64_t key = contentKey(image, zeroed, *target);
    for (std::uint32_t i = 0; i < reference.width(); ++i) {
      out[reference.offset() + i] = static_cast<unsigned char>(key >> (8 * i));
    }
  }
  return out;
}

BsdiffRecords matchViews(Bytes oldBytes, const PeImage& oldImage, Bytes newBytes, const PeImage& newImage,
                         std::uint32_t rules) {
  const std::vector<unsigned char> oldView = matchingView(oldBytes, oldImage, rules);
  const std::vector<unsigned char> newView = matchingView(newBytes, newImage, rules);
  return matchBsdiff(oldView, newView);
}

struct ControlRecord {
  std::uint64_t addLength, copyLength;
  std::int64_t seek;
};

std::vector<ControlRecord> controlRecords(const std::string& control) {
  std::vector<ControlRecord> records;
  for (std::size_t at = 0; at + kBsdiffRecordSize <= control.size(); at += kBsdiffRecordSize) {
    const auto* record = reinterpret_cast<const unsigned char*>(control.data()) + at;
    records.push_back({readU64(record), readU64(record + 8), static_cast<std::int64_t>(readU64(record + 16))});
  }
  return records;
}

// Records that add fewer bytes than this are folded into the extra bytes of
// the record before: most are short matches somewhere in the old file, and
// their three varints, their seek away and back, and their bytes' share of
// the difference stream cost about what their bytes cost as extra bytes.
constexpr std::uint64_t kShortestAdd = 16;
// Folding goes on with ever longer records while a reader would refuse the
// delta for too many of them, up to records this long.
constexpr std::uint64_t kLongestFolded = 256;

// `records` with every record but the first that adds fewer than `shortest`
// bytes folded into the one before: its add and extra bytes become extra
// bytes of that one, whose seek takes over its own.
std::vector<ControlRecord> foldShortAdds(const std::vector<ControlRecord>& records, std::uint64_t shortest) {
  std::vector<ControlRecord> folded;
  for (const ControlRecord& record : records) {
    if (folded.empty() || record.addLength >= shortest) {
      folded.push_back(record);
      continue;
    }
    ControlRecord& before = folded.back();
    before.copyLength += record.addLength + record.copyLength;
    before.seek += static_cast<std::int64_t>(record.addLength) + record.seek;
  }
  return folded;
}

// The add parts of `records`, as a reader lists them (empty ones left out).
std::vector<CopiedStretch> stretchesOf(const std::vector<ControlRecord>& records) {
  std::vector<CopiedStretch> stretches;
  std::uint64_t oldPos = 0, newPos = 0;
  for (const ControlRecord& record : records) {
    if (record.addLength != 0) {
      stretches.push_back({static_cast<std::uint32_t>(oldPos), static_cast<std::uint32_t>(newPos),
                           static_cast<std::uint32_t>(record.addLength)});
    }
    oldPos += record.addLength + static_cast<std::uint64_t>(record.seek);
    newPos += record.addLength + record.copyLength;
  }
  return stretches;
}

// The streams of `records` against the predicted old file; with
// `extraCode` (the new file's layout), the operands in extra code bytes
// stored as their targets.
BsdiffRecords encodeAgainstPrediction(const std::vector<ControlRecord>& records, Bytes oldBytes, Bytes newBytes,
                                      const ReferencePredictor& predictor, const PeImage* extraCode) {
  BsdiffRecords out;
  std::uint64_t oldPos = 0, newPos = 0;
  std::vector<unsigned char> predicted;
  for (const ControlRecord& record : records) {
    appendU64(out.control, record.addLength);
    appendU64(out.control, record.copyLength);
    appendU64(out.control, static_cast<std::uint64_t>(record.seek));
    if (record.addLength != 0) {
      predicted.assign(oldBytes.begin() + oldPos, oldBytes.begin() + oldPos + record.addLength);
      const CopiedStretch stretch{static_cast<std::uint32_t>(oldPos), static_cast<std::uint32_t>(newPos),
                                  static_cast<std::uint32_t>(record.addLength)};
      predictor.predict(stretch, 0, predicted);
      for (std::uint64_t i = 0; i < record.addLength; ++i) {
        out.difference.push_back(static_cast<char>(newBytes[newPos + i] - predicted[i]));
      }
    }
    newPos += record.addLength;
    const std::size_t extraStart = out.extra.size();
    out.extra.append(reinterpret_cast<const char*>(newBytes.data() + newPos), record.copyLength);
    if (extraCode != nullptr) {
      storeOperandsAsTargets(*extraCode, static_cast<std::uint32_t>(newPos),
                             {reinterpret_cast<unsigned char*>(out.extra.data()) + extraStart, record.copyLength});
    }
    newPos += record.copyLength;
    oldPos += record.addLength + static_cast<std::uint64_t>(record.seek);
  }
  return out;
}

}  // namespace

std::optional<std::string> makeX86Delta(Bytes oldBytes, Bytes newBytes, int level) {
  const std::optional<PeImage> oldImage = readPeImage(oldBytes);
  const std::optional<PeImage> newImage = readPeImage(newBytes);
  if (!oldImage || !newImage) return std::nullopt;
  const X86DeltaFormat format = *x86DeltaFormat(kX86DeltaVersion);
  std::vector<ControlRecord> control =
      controlRecords(matchViews(oldBytes, *oldImage, newBytes, *newImage, format.rules).control);
  std::vector<CopiedStretch> stretches;
  for (std::uint64_t shortest = kShortestAdd;; shortest *= 2) {
    control = foldShortAdds(control, shortest);
    stretches = stretchesOf(control);
    if (stretches.size() <= maxPredictedStretches(newBytes.size())) break;
    if (shortest >= kLongestFolded) return std::nullopt;
  }
  const ReferencePredictor predictor(*oldImage, oldBytes, *newImage, stretches, format.rules);
  const BsdiffRecords records =
      encodeAgainstPrediction(control, oldBytes, newBytes, predictor, format.extraHoldsTargets ? &*newImage : nullptr);
  return writeX86DeltaHeader(*newImage, kX86DeltaVersion) +
         packBsdiffDelta(records, newBytes.size(), level, format.records, oldBytes);
}

}  // namespace ulvenor::boot::publish

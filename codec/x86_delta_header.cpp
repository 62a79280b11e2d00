/*
 * Writes and reads the header in front of an inner bsdiff delta. Nothing in the bytes names a
 * field, so writer and reader must keep the same order. The reader checks sizes before it reads,
 * and throws on the first mismatch. Only the version is stored; record form, rules and operand
 * storage are derived from it.
 */
#include "codec/x86_delta_header.h"

#include <algorithm>

#include "base/error.h"
#include "codec/little_endian.h"
#include "codec/x86_delta_layout.h"
#include "codec/x86_references.h"

namespace ulvenor::boot {
namespace {

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("delta is damaged: " + reason); }

}  // namespace

// A new version needs a case here, or readX86DeltaHeader refuses its deltas.
std::optional<X86DeltaFormat> x86DeltaFormat(std::uint32_t version) {
  switch (version) {
    case kX86DeltaFixedRecordsVersion:
      return X86DeltaFormat{BsdiffRecordForm::kFixed, kX86CodeAndTableRulesVersion, false};
    case kX86DeltaCompactRecordsVersion:
      return X86DeltaFormat{BsdiffRecordForm::kCompact, kX86CodeAndTableRulesVersion, false};
    case kX86DeltaDataAddressVersion:
      return X86DeltaFormat{BsdiffRecordForm::kCompact, kX86DataAddressRulesVersion, true};
    default: return std::nullopt;
  }
}

std::string writeX86DeltaHeader(const PeImage& newImage, std::uint32_t version) {
  std::string out(kX86DeltaMagic);
  appendU32(out, version);
  // Low half first, so the reader can take both as one u64: 0x140000000 is written as 0x40000000,
  // then 1.
  appendU32(out, static_cast<std::uint32_t>(newImage.imageBase));
  appendU32(out, static_cast<std::uint32_t>(newImage.imageBase >> 32));
  appendU32(out, newImage.sizeOfImage);
  appendU32(out, static_cast<std::uint32_t>(newImage.sections.size()));
  for (const PeSection& section : newImage.sections) {
    appendU32(out, section.virtualAddress);
    appendU32(out, section.virtualSize);
    appendU32(out, section.rawOffset);
    appendU32(out, section.rawSize);
    appendU32(out, section.executable ? kX86DeltaExecutableFlag : 0);
  }
  return out;
}

X86DeltaHeader readX86DeltaHeader(std::span<const unsigned char> delta, std::uint64_t newSize) {
  // Covers every read up to and including the section count.
  if (delta.size() < kX86DeltaFixedSize) failDamaged("it is shorter than its header");
  if (!std::equal(kX86DeltaMagic.begin(), kX86DeltaMagic.end(), delta.begin())) {
    failDamaged("it does not start with " + std::string(kX86DeltaMagic));
  }
  std::size_t at = kX86DeltaMagic.size();
  // Checks no bounds itself, and each call moves `at`, so the order of calls is the layout.
  auto nextU32 = [&] {
    at += 4;
    return readU32(delta, at - 4);
  };
  const std::uint32_t version = nextU32();
  const std::optional<X86DeltaFormat> format = x86DeltaFormat(version);
  if (!format) {
    failDamaged("it is of version " + std::to_string(version) +
                " (reference rules and record form), which this reader does not know");
  }
  X86DeltaHeader header;
  header.records = format->records;
  header.rules = format->rules;
  header.extraHoldsTargets = format->extraHoldsTargets;
  header.newLayout.imageBase = readU64(delta, at);
  at += 8;
  header.newLayout.sizeOfImage = nextU32();
  const std::uint64_t count = nextU32();
  // Dividing the bytes left bounds the count before the loop: 100 bytes leave 72 after the fixed
  // part, room for 3 sections, so a count of 4 fails.
  if (count > (delta.size() - at) / kX86DeltaSectionSize) failDamaged("its section table is cut short");
  for (std::uint64_t i = 0; i < count; ++i) {
    PeSection section;
    section.virtualAddress = nextU32();
    section.virtualSize = nextU32();
    section.rawOffset = nextU32();
    section.rawSize = nextU32();
    section.executable = (nextU32() & kX86DeltaExecutableFlag) != 0;
    header.newLayout.sections.push_back(section);
  }
  if (!sectionsAreSound(header.newLayout, newSize)) failDamaged("its sections do not fit the new file");
  // A view into `delta`, whose bytes must outlive the header.
  header.bsdiff = delta.subspan(at);
  return header;
}

}  // namespace ulvenor::boot

#include "codec/x86_delta_header.h"

#include <algorithm>

#include "base/error.h"
#include "codec/x86_delta_layout.h"
#include "codec/x86_references.h"

namespace ulvenor::boot {
namespace {

[[noreturn]] void failDamaged(const std::string& reason) { throw Error("delta is damaged: " + reason); }

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t readLittleEndian(std::span<const unsigned char> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace

std::string writeX86DeltaHeader(const PeImage& newImage) {
  std::string out(kX86DeltaMagic);
  putU32(out, kX86ReferenceRulesVersion);
  putU32(out, static_cast<std::uint32_t>(newImage.imageBase));
  putU32(out, static_cast<std::uint32_t>(newImage.imageBase >> 32));
  putU32(out, newImage.sizeOfImage);
  putU32(out, static_cast<std::uint32_t>(newImage.sections.size()));
  for (const PeSection& section : newImage.sections) {
    putU32(out, section.virtualAddress);
    putU32(out, section.virtualSize);
    putU32(out, section.rawOffset);
    putU32(out, section.rawSize);
    putU32(out, section.executable ? kX86DeltaExecutableFlag : 0);
  }
  return out;
}

X86DeltaHeader readX86DeltaHeader(std::span<const unsigned char> delta, std::uint64_t newSize) {
  if (delta.size() < kX86DeltaFixedSize) failDamaged("it is shorter than its header");
  if (!std::equal(kX86DeltaMagic.begin(), kX86DeltaMagic.end(), delta.begin())) {
    failDamaged("it does not start with " + std::string(kX86DeltaMagic));
  }
  std::size_t at = kX86DeltaMagic.size();
  auto next = [&](int width) {
    const std::uint64_t value = readLittleEndian(delta, at, width);
    at += static_cast<std::size_t>(width);
    return value;
  };
  const std::uint64_t rules = next(4);
  if (rules != kX86ReferenceRulesVersion) {
    failDamaged("it was made with reference rules " + std::to_string(rules) + ", not " +
                std::to_string(kX86ReferenceRulesVersion));
  }
  X86DeltaHeader header;
  header.newLayout.imageBase = next(8);
  header.newLayout.sizeOfImage = static_cast<std::uint32_t>(next(4));
  const std::uint64_t count = next(4);
  if (count > (delta.size() - at) / kX86DeltaSectionSize) failDamaged("its section table is cut short");
  for (std::uint64_t i = 0; i < count; ++i) {
    PeSection section;
    section.virtualAddress = static_cast<std::uint32_t>(next(4));
    section.virtualSize = static_cast<std::uint32_t>(next(4));
    section.rawOffset = static_cast<std::uint32_t>(next(4));
    section.rawSize = static_cast<std::uint32_t>(next(4));
    section.executable = (next(4) & kX86DeltaExecutableFlag) != 0;
    header.newLayout.sections.push_back(section);
  }
  if (!sectionsAreSound(header.newLayout, newSize)) failDamaged("its sections do not fit the new file");
  header.bsdiff = delta.subspan(at);
  return header;
}

}  // namespace ulvenor::boot

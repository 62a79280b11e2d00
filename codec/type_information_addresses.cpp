#include "codec/type_information_addresses.h"

#include <algorithm>

namespace ulvenor::boot {
namespace {

constexpr std::uint32_t kLocatorSize = 24;
constexpr std::uint32_t kHierarchySize = 16;
constexpr std::uint32_t kBaseClassSize = 28;
constexpr std::uint32_t kBaseClassHasHierarchy = 0x40;

void sortUnique(std::vector<std::uint32_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The class hierarchies of the locators the relocated slots point at.
std::vector<std::uint32_t> takeLocators(AddressFields& fields) {
  const PeImage& image = fields.image();
  std::vector<std::uint32_t> hierarchies;
  SectionCursor slotSections(image);  // the slots ascend through a few sections
  for (std::uint32_t slot : image.absoluteSlots) {
    const std::optional<std::uint32_t> target =
        fields.rvaOfAddress(readU64(fields.file(), *slotSections.offsetOf(slot, 8)));
    const std::optional<std::uint32_t> at = target ? fields.entries(*target, 1, kLocatorSize) : std::nullopt;
    if (!at || readU32(fields.file(), *at) != 1 || readU32(fields.file(), *at + 20) != *target) continue;
    for (std::uint32_t inside : {12u, 16u, 20u}) fields.take(std::uint64_t{*target} + inside);
    hierarchies.push_back(readU32(fields.file(), *at + 16));
  }
  sortUnique(hierarchies);
  return hierarchies;
}

// The base class descriptors of `hierarchies`.
std::vector<std::uint32_t> takeHierarchies(AddressFields& fields, const std::vector<std::uint32_t>& hierarchies) {
  std::vector<std::uint32_t> bases;
  for (std::uint32_t hierarchy : hierarchies) {
    const std::optional<std::uint32_t> at = fields.entries(hierarchy, 1, kHierarchySize);
    if (!at || readU32(fields.file(), *at) != 0) continue;
    fields.take(std::uint64_t{hierarchy} + 12);
    const std::uint32_t count = readU32(fields.file(), *at + 8), array = readU32(fields.file(), *at + 12);
    // The count comes from the file, so the whole array must resolve before the loop reads it.
    const std::optional<std::uint32_t> entries = fields.entries(array, count, 4);
    if (!entries) continue;
    for (std::uint32_t i = 0; i < count; ++i) {
      fields.take(std::uint64_t{array} + 4 * i);
      bases.push_back(readU32(fields.file(), *entries + 4 * i));
    }
  }
  sortUnique(bases);
  return bases;
}

void takeBaseClasses(AddressFields& fields, const std::vector<std::uint32_t>& bases) {
  for (std::uint32_t base : bases) {
    const std::optional<std::uint32_t> at = fields.entries(base, 1, kBaseClassSize);
    if (!at) continue;
    fields.take(base);
    // This hierarchy's address is taken but not followed; its contents are walked only if a
    // locator names it too.
    if ((readU32(fields.file(), *at + 20) & kBaseClassHasHierarchy) != 0) fields.take(std::uint64_t{base} + 24);
  }
}

}  // namespace

void takeTypeInformationAddresses(AddressFields& fields) {
  takeBaseClasses(fields, takeHierarchies(fields, takeLocators(fields)));
}

}  // namespace ulvenor::boot

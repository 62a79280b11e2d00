/*
 * Orders version names by cutting each into a release part and an optional pre-release part, then
 * comparing the dot-separated identifiers in pairs until one pair differs. The pieces are views
 * into the caller's text, so nothing is copied.
 */
#include "release/version_order.h"

#include <algorithm>
#include <optional>

namespace ulvenor::boot {

namespace {

bool isNumeric(std::string_view identifier) {
  // An empty identifier, as in "1..2", counts as text and so sorts after a number.
  if (identifier.empty()) return false;
  for (char c : identifier) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Negative, zero or positive like a three-way comparison.
int compareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so digits of any length compare without
  // overflow: "10" beats "9" by size. For "000" the search gives npos, which min turns into the
  // full length, leaving an empty view equal to that of "0".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool numericA = isNumeric(a);
  const bool numericB = isNumeric(b);
  if (numericA && numericB) return compareNumbers(a, b);
  if (numericA != numericB) return numericA ? -1 : 1;
  return a.compare(b);  // byte order; a proper prefix sorts first
}

// The identifier before the first "." and the rest after it, or none at the end of the list.
std::string_view nextIdentifier(std::string_view& list, bool& more) {
  const std::size_t dot = list.find('.');
  std::string_view identifier = list.substr(0, dot);
  more = dot != std::string_view::npos;
  list = more ? list.substr(dot + 1) : std::string_view();
  return identifier;
}

int compareIdentifierLists(std::string_view a, std::string_view b) {
  bool moreA = true;
  bool moreB = true;
  while (moreA && moreB) {
    const int order = compareIdentifiers(nextIdentifier(a, moreA), nextIdentifier(b, moreB));
    if (order != 0) return order;
  }
  // "1.2" against "1.2.0" gets here with only moreB set and gives -1.
  if (moreA == moreB) return 0;
  return moreA ? 1 : -1;  // the shorter list sorts first
}

struct VersionParts {
  std::string_view release;
  std::optional<std::string_view> preRelease;
};

VersionParts splitVersion(std::string_view version) {
  // The build metadata goes first, or the dash in "1.0+a-b" would start a pre-release.
  version = version.substr(0, version.find('+'));
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return {version, std::nullopt};
  return {version.substr(0, dash), version.substr(dash + 1)};
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  const VersionParts partsA = splitVersion(a);
  const VersionParts partsB = splitVersion(b);
  if (const int order = compareIdentifierLists(partsA.release, partsB.release); order != 0) return order < 0;
  // With a pre-release missing on at least one side, a is less only if it alone has one: "1.0-rc"
  // sorts before "1.0".
  if (!partsA.preRelease || !partsB.preRelease) return partsA.preRelease && !partsB.preRelease;
  return compareIdentifierLists(*partsA.preRelease, *partsB.preRelease) < 0;
}

}  // namespace ulvenor::boot

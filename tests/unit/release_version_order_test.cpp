/*
 * Pins the order that versionLess gives to version texts. Pairs are compared in both directions:
 * an ordered pair must be less one way only, an equivalent pair neither way.
 */
#include "release/version_order.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvenor::boot {
namespace {

// The member names state an order only in StrictlyBefore; in Equivalent they are just the two
// sides of a pair.
struct OrderCase {
  std::string lower;
  std::string higher;
};

TEST(VersionOrder, StrictlyBefore) {
  const OrderCase cases[] = {
      {"1.9", "1.10"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc", "1.0.0-rc.1"},
      {"1.0", "1.0.0"},
      {"1.0.0-rc.1", "1.0.0"},
      {"2", "10"},
      {"1.2", "1.a"},            // numeric before non-numeric
      {"1.0.2", "1..2"},         // the empty identifier is non-numeric
      {"1.a", "1.b"},
      {"1.ab", "1.b"},           // byte order, not length
      {"1.a", "1.aa"},           // a proper prefix first
      {"0", ""},                 // "" is one empty, non-numeric identifier
      {"1.0-a-b", "1.0-a-c"},    // later "-" belong to the pre-release
      {"99999999999999999999999", "100000000000000000000000"},  // beyond 64 bits
      {"1.0-rc+zzz", "1.0+aaa"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(versionLess(c.lower, c.higher)) << c.lower << " < " << c.higher;
    // The reverse must be false too, since a comparison that is true both ways would break
    // sorting.
    EXPECT_FALSE(versionLess(c.higher, c.lower)) << c.higher << " !< " << c.lower;
  }
}

TEST(VersionOrder, Equivalent) {
  const OrderCase cases[] = {
      {"1.0+build.5", "1.0+build.7"},
      {"01.2", "1.2"},
      {"007", "7"},
      {"1.0.0", "1.0.0"},
      {"0", "000"},
      {"1.0-rc.01", "1.0-rc.1"},
      {"1.0+", "1.0"},
  };
  for (const auto& c : cases) {
    // Leading zeros and anything from "+" on do not count, so "007" ties with "7" and "1.0+" with
    // "1.0", although the texts differ.
    EXPECT_FALSE(versionLess(c.lower, c.higher)) << c.lower << " ~ " << c.higher;
    EXPECT_FALSE(versionLess(c.higher, c.lower)) << c.higher << " ~ " << c.lower;
  }
}

}  // namespace
}  // namespace ulvenor::boot

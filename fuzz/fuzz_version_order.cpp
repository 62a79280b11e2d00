// versionLess must be a strict weak order: irreflexive, asymmetric, transitive,
// and with transitive equivalence. Input: three versions separated by NUL bytes.
#include "fuzz/fuzz_support.h"
#include "release/version_order.h"

using namespace ulvenor::boot;

namespace {

bool equivalent(std::string_view a, std::string_view b) { return !versionLess(a, b) && !versionLess(b, a); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  std::string_view v[3];
  for (auto& version : v) {
    const std::size_t cut = text.find('\0');
    version = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  }
  for (const auto& a : v) {
    fuzz::check(!versionLess(a, a), "irreflexive");
    for (const auto& b : v) {
      fuzz::check(!(versionLess(a, b) && versionLess(b, a)), "asymmetric");
      for (const auto& c : v) {
        if (versionLess(a, b) && versionLess(b, c)) fuzz::check(versionLess(a, c), "transitive");
        if (equivalent(a, b) && equivalent(b, c)) fuzz::check(equivalent(a, c), "equivalence transitive");
        // Equivalent versions sort the same against every third one, from both sides.
        if (equivalent(a, b)) {
          fuzz::check(versionLess(a, c) == versionLess(b, c), "equivalence consistent (left)");
          fuzz::check(versionLess(c, a) == versionLess(c, b), "equivalence consistent (right)");
        }
      }
    }
  }
  return 0;
}

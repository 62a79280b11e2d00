// The one ordering of version names.
#pragma once

#include <string_view>

namespace ulvenor::boot {

// Whether `a` sorts before `b`: release identifiers, then pre-release after
// "-" (a release sorts after its pre-releases); build metadata after "+" is ignored.
bool versionLess(std::string_view a, std::string_view b);

}  // namespace ulvenor::boot

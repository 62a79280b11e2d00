// Letter case as the file system sees it: two names that fold to the same
// text name one file on Windows.
#pragma once

#include <string>
#include <string_view>

namespace ulvenor::boot {

// `utf8` with every code point replaced by its Unicode simple case folding.
// Bytes that are not well-formed UTF-8 are kept as they are. Never throws
// except std::bad_alloc.
std::string foldCase(std::string_view utf8);

}  // namespace ulvenor::boot

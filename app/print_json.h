#pragma once

#include "base/json_read.h"

namespace ulvenor::boot {

// Writes one JSON document to standard output: two-space indentation, members
// in ascending name order, UTF-8 unescaped, one line feed; then flushes.
void printJson(const Json& document);
// printJson of the document {name: value}.
void printJsonMember(const char* name, Json value);

}  // namespace ulvenor::boot

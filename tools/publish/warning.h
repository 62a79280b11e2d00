// The publishing tool's one way to say that something is off but the command
// goes on: a line on standard error.
#pragma once

#include <string_view>

namespace ulvenor::boot::publish {

// Writes "warning: " + message as one line to standard error; safe from any thread.
void printWarning(std::string_view message);

}  // namespace ulvenor::boot::publish

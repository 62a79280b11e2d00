// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_read.h"

namespace ulvenor::boot::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Readers report bad input only as Error; anything else escaping is a finding.
template <typename Fn>
void expectOnlyErrors(Fn&& fn) {
  try {
    fn();
  } catch (const Error&) {
  }
}

// Any JSON value, read through the system's document reader (which bounds the
// nesting) by wrapping it in an object; none when it does not parse.
inline bool parseValue(std::string_view text, Json& value) {
  try {
    Json document = parseJsonObject("{\"v\":" + std::string(text) + "\n}", "fuzz input");
    const auto found = document.find("v");
    if (found == document.end()) return false;
    value = std::move(*found);
    return true;
  } catch (const Error&) {
    return false;
  }
}

[[noreturn]] inline void violation(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) violation(what);
}

}  // namespace ulvenor::boot::fuzz

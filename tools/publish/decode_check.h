// Decoding what the tool wrote with the bootstrapper's own decoders, so that
// nothing is published that an install would fail to turn back into the file.
#pragma once

#include <cstdint>
#include <string>

#include "release/file_entry.h"
#include "tools/publish/zstd_compression.h"

namespace ulvenor::boot::publish {

// Whether Zstandard frames `encoded` (with `prefix` as the reference of a
// "zstd-patch" delta, empty otherwise) decode to `size` bytes with digest
// `sha256`. A decoding failure is false, with its reason in *why when given.
bool zstdDecodesTo(Bytes encoded, Bytes prefix, std::uint64_t size, const std::string& sha256,
                   std::string* why = nullptr);

// Whether the delta `encoded` of `method`, applied to `reference`, gives
// `size` bytes with digest `sha256`; as zstdDecodesTo.
bool deltaDecodesTo(DeltaMethod method, Bytes encoded, Bytes reference, std::uint64_t size,
                    const std::string& sha256, std::string* why = nullptr);

}  // namespace ulvenor::boot::publish

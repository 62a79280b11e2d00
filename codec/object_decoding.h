// Turning the stored forms a release may publish (a Zstandard-compressed
// object, a delta against an older file) back into plain bytes.
//
// Every decoder writes into a caller's output of the declared size and never
// past it; a stream that would produce more or fewer bytes, or reads outside
// its reference, is an Error, not a full disk. Decoders allocate a bounded
// amount of heap whatever the sizes: outputs and references are meant to be
// mapped files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/cancel_token.h"
#include "release/file_entry.h"

namespace ulvenor::boot {

// Decodes Zstandard frames in `encoded` into exactly out.size() bytes. A
// non-empty `prefix` is the reference of a "zstd-patch" delta. Checks cancel
// between slices of input. Throws Error "compressed data is damaged: ..." (or
// "... does not decode to the declared size"), Cancelled.
void decodeZstdInto(std::span<const unsigned char> encoded, std::span<const unsigned char> prefix,
                    std::span<unsigned char> out, const CancelToken& cancel);

// Applies a "bsdiff" delta to `reference`, writing exactly out.size() bytes.
// Throws Error "delta is damaged: ..." for any stream that does not describe
// exactly out.size() bytes from inside the reference, Cancelled.
void applyBsdiffInto(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                     std::span<unsigned char> out, const CancelToken& cancel);

// Applies an "x86-64" delta to `reference`, an x86-64 program, writing
// exactly out.size() bytes. The records, the corrections the prediction
// makes to them, and the search for the old program's references run on
// threads of their own, when they can be had. Memory: about 4 bytes per
// reference of the old program plus 40 per record (at most out.size() / 128
// records), one bit per byte of its data sections, and one slice. Throws
// Error "delta is damaged: ..." as applyBsdiffInto does, and when the
// reference is no such program or the delta was made with other reference
// rules; Cancelled.
void applyX86Into(std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                  std::span<unsigned char> out, const CancelToken& cancel);

// Applies a delta of `method`: one of the three above. Throws as they do.
void applyDeltaInto(DeltaMethod method, std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                    std::span<unsigned char> out, const CancelToken& cancel);

// Writes `target` (size bytes, flushed to disk) from the compressed object at
// `encodedPath`. First checks that file against `encoded` (size and SHA-256),
// unless `alreadyVerified` says this run just did; afterwards checks the
// result's SHA-256 against `sha256`. On any failure target is removed and
// Error (or Cancelled) thrown, naming what failed; a file the system fails
// to read or write is "cannot read <path>: <reason>" or "cannot write
// <path>: <reason>" after the context.
void decompressObjectFile(const std::filesystem::path& encodedPath, const EncodedObject& encoded,
                          bool alreadyVerified, const std::filesystem::path& target, std::uint64_t size,
                          const std::string& sha256, const CancelToken& cancel);

// As decompressObjectFile for a delta: also checks that `referencePath`
// holds delta.fromSize bytes with digest delta.fromSha256 before use.
void applyDeltaFile(const std::filesystem::path& deltaPath, const FileDelta& delta, bool alreadyVerified,
                    const std::filesystem::path& referencePath, const std::filesystem::path& target,
                    std::uint64_t size, const std::string& sha256, const CancelToken& cancel);

}  // namespace ulvenor::boot

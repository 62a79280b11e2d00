// The file forms of the decoders: inputs are checked against the digests the
// signed document lists before any decoder sees them, and the output is
// written through a mapping of the target and checked before it is kept. A
// page of a mapping that fails to read or write is reported as that failure.
#include "codec/object_decoding.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/error.h"
#include "platform/mapped_file.h"
#include "platform/text.h"
#include "release/digest.h"

namespace ulvenor::boot {
namespace {

constexpr std::size_t kHashSlice = 4u << 20;

std::string digestOf(std::span<const unsigned char> bytes, const CancelToken& cancel) {
  Sha256 hash;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kHashSlice) {
    cancel.throwIfCancelled();
    hash.update(bytes.data() + offset, std::min(kHashSlice, bytes.size() - offset));
  }
  return hash.hexDigest();
}

// `what` names the input in the messages: "the compressed object", "the delta", "the reference".
void checkInput(std::span<const unsigned char> bytes, std::uint64_t size, const std::string& sha256,
                const std::string& what, const CancelToken& cancel) {
  if (bytes.size() != size) {
    throw Error(what + " has " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(size));
  }
  if (digestOf(bytes, cancel) != sha256) throw Error(what + " does not match its SHA-256");
}

// Runs `work`, which reads or writes the mapped `views`. When a page of one
// of them failed, that failure is thrown, also where `work` stumbled over
// the zeros the failed page reads as; a cancellation stays one.
template <typename... Views>
void reportingFailedPages(const std::function<void()>& work, const Views&... views) {
  try {
    work();
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    (views.throwIfFailed(), ...);
    throw;
  }
  (views.throwIfFailed(), ...);
}

using Decode = std::function<void(std::span<unsigned char> out)>;

// Decodes into a new target of `size` bytes and keeps it only when its
// digest is `sha256`. Not forced to the disk: the target becomes a cache
// object, and the file built from it is checked and flushed. `inputs` are
// the mapped views `decode` reads.
template <typename... Inputs>
void writeDecoded(const std::filesystem::path& target, std::uint64_t size, const std::string& sha256,
                  const CancelToken& cancel, const Decode& decode, const Inputs&... inputs) {
  MappedOutputFile output(target, size);
  std::string digest;
  reportingFailedPages(
      [&] {
        decode(output.bytes());
        digest = digestOf(output.bytes(), cancel);
      },
      output, inputs...);
  if (digest != sha256) throw Error("the result does not match its SHA-256");
}

// Runs `work`; on failure removes the target and raises the failure with
// `context` before it, keeping a cancellation a cancellation.
void removingTargetOnFailure(const std::filesystem::path& target, const std::string& context,
                             const std::function<void()>& work) {
  auto removeTarget = [&] {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
  };
  try {
    work();
  } catch (const Cancelled&) {
    removeTarget();
    throw;
  } catch (const Error& error) {
    removeTarget();
    throw Error(context + ": " + error.what());
  } catch (...) {
    removeTarget();
    throw;
  }
}

}  // namespace

void applyDeltaInto(DeltaMethod method, std::span<const unsigned char> delta, std::span<const unsigned char> reference,
                    std::span<unsigned char> out, const CancelToken& cancel) {
  switch (method) {
    case DeltaMethod::ZstdPatch:
      return decodeZstdInto(delta, reference, out, cancel);
    case DeltaMethod::Bsdiff:
      return applyBsdiffInto(delta, reference, out, cancel);
    case DeltaMethod::X86_64:
      return applyX86Into(delta, reference, out, cancel);
  }
  throw Error("delta is damaged: its method is unknown");
}

void decompressObjectFile(const std::filesystem::path& encodedPath, const EncodedObject& encoded,
                          bool alreadyVerified, const std::filesystem::path& target, std::uint64_t size,
                          const std::string& sha256, const CancelToken& cancel) {
  std::string context = "cannot decompress " + pathToUtf8(encodedPath) + " into " + pathToUtf8(target);
  removingTargetOnFailure(target, context, [&] {
    MappedFile input(encodedPath);
    if (!alreadyVerified) {
      reportingFailedPages(
          [&] { checkInput(input.bytes(), encoded.size, encoded.sha256, "the compressed object", cancel); }, input);
    }
    writeDecoded(
        target, size, sha256, cancel,
        [&](std::span<unsigned char> out) { decodeZstdInto(input.bytes(), {}, out, cancel); }, input);
  });
}

void applyDeltaFile(const std::filesystem::path& deltaPath, const FileDelta& delta, bool alreadyVerified,
                    const std::filesystem::path& referencePath, const std::filesystem::path& target,
                    std::uint64_t size, const std::string& sha256, const CancelToken& cancel) {
  std::string context = "cannot apply delta " + pathToUtf8(deltaPath) + " to " + pathToUtf8(referencePath) +
                        " into " + pathToUtf8(target);
  removingTargetOnFailure(target, context, [&] {
    MappedFile input(deltaPath);
    if (!alreadyVerified) {
      reportingFailedPages(
          [&] { checkInput(input.bytes(), delta.object.size, delta.object.sha256, "the delta", cancel); }, input);
    }
    MappedFile reference(referencePath);
    reportingFailedPages(
        [&] { checkInput(reference.bytes(), delta.fromSize, delta.fromSha256, "the reference", cancel); }, reference);
    writeDecoded(
        target, size, sha256, cancel,
        [&](std::span<unsigned char> out) { applyDeltaInto(delta.method, input.bytes(), reference.bytes(), out, cancel); },
        input, reference);
  });
}

}  // namespace ulvenor::boot

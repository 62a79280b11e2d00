/*
 * Checks what the file decoders do when the disk fills up. The output is 2 MiB and its volume a
 * tmpfs of 1 MiB, so each way of decoding has to run out of space; the message must then carry the
 * system's reason and the volume must be empty again. The inputs lie outside the small volume, so
 * that the output alone can fill it. Where mounting is refused, the test is skipped.
 */
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "codec/object_decoding.h"
#include "release/digest.h"
#include "tests/unit/codec_test_writer.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::string digestOf(const Bytes& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  testing::writeText(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A 1 MiB tmpfs for the outputs, mounted for the test where the system lets
// it (as root with the right to mount).
class FullVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(volume);
    if (::mount("ulvenor-test", volume.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a size-limited tmpfs here: " << std::strerror(errno);
    }
    // Set only after the mount has succeeded, because TearDown runs after a skip too and must not
    // unmount what was never mounted.
    mounted = true;
    writeBytes(referencePath, reference);
  }
  void TearDown() override {
    // Detaches the volume even if something still holds it open, and does so before `dir` is
    // destroyed and its directory with it.
    if (mounted) ::umount2(volume.c_str(), MNT_DETACH);
  }

  testing::TempDir dir;
  const fs::path volume = dir.path() / "volume";
  const fs::path referencePath = dir.path() / "reference";
  const fs::path target = volume / "target";
  bool mounted = false;
  // 2 MiB that compress well: they reach the volume only as the output.
  const Bytes reference = testing::bytesOf(testing::randomBytes(2u << 20, 1, 16));
  // Needs `reference`, which therefore stands before it. One byte in 4099 differs, 512 in all, so
  // the deltas stay small.
  const Bytes content = [this] {
    Bytes changed = reference;
    for (std::size_t i = 0; i < changed.size(); i += 4099) changed[i] ^= 0x21;
    return changed;
  }();
  CancelToken cancel;
};

// Each decoder's output is refused by the full volume: the decode fails with
// the system's words for it, and nothing of the output stays.
TEST_F(FullVolume, DecodeFailsWithTheSystemsReasonAndLeavesNothing) {
  struct Case {
    std::string name;
    Bytes encoded;
    std::function<void(const fs::path& encodedPath, const Bytes& encoded)> decode;
  };
  const std::string sha256 = digestOf(content);
  auto applying = [&](DeltaMethod method) {
    // `method` is copied because this lambda outlives the call that made it; the other names live
    // as long as the test.
    return [&, method](const fs::path& encodedPath, const Bytes& encoded) {
      const FileDelta delta{method, digestOf(reference), reference.size(), {digestOf(encoded), encoded.size()}};
      applyDeltaFile(encodedPath, delta, false, referencePath, target, content.size(), sha256, cancel);
    };
  };
  const std::vector<Case> cases = {
      {"compressed object", testing::zstdFrame(content),
       [&](const fs::path& encodedPath, const Bytes& encoded) {
         decompressObjectFile(encodedPath, {digestOf(encoded), encoded.size()}, false, target, content.size(),
                              sha256, cancel);
       }},
      {"zstd-patch delta", testing::zstdFrame(content, {.prefix = reference}), applying(DeltaMethod::ZstdPatch)},
      {"bsdiff delta",
       testing::bsdiffDelta(testing::bsdiffStreams(reference, content, {{content.size(), 0, 0}}), content.size()),
       applying(DeltaMethod::Bsdiff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path encodedPath = dir.path() / "encoded";
    writeBytes(encodedPath, c.encoded);
    const std::string message = testing::failureOf([&] { c.decode(encodedPath, c.encoded); });
    const std::string expected = "cannot write " + target.string() + ": " + std::strerror(ENOSPC);
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    // Also gives the next case the whole 1 MiB again.
    EXPECT_TRUE(fs::is_empty(volume));
  }
}

}  // namespace
}  // namespace ulvenor::boot

/*
 * Compares each SHA-256 implementation with published digests and with Mbed TLS, then checks the
 * public Sha256 class, sha256Hex and fileHasDigest built on top. The parameterized suite runs the
 * same tests once per compression function, feeding messages through Sha256Stream in random
 * pieces. Generators have fixed seeds, so a failing run can be repeated exactly.
 */
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "base/sha256_compress.h"
#include "base/sha256_stream.h"
#include "release/digest.h"
#include "tests/unit/test_support.h"

namespace ulvenor::boot {
namespace {

// Writes the high four bits of each byte first, in lower case, so the text can be compared
// directly with published digests.
std::string hexOf(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// The next `count` bytes of `random`, which the caller also draws piece sizes from.
std::vector<unsigned char> nextBytes(std::size_t count, std::mt19937& random) {
  std::vector<unsigned char> bytes(count);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// Mbed TLS as a reference written by someone else.
std::string referenceDigest(const std::vector<unsigned char>& message) {
  unsigned char digest[32];
  // The final 0 selects SHA-256 rather than SHA-224. The check is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_EQ(mbedtls_sha256_ret(message.data(), message.size(), digest, 0), 0);
  return hexOf(digest, sizeof digest);
}

// Feeds `message` in pieces of random size, empty ones included, so that the
// buffered tail of a block and the whole-block path both get exercised.
template <typename Feed>
void feedInPieces(const std::vector<unsigned char>& message, std::mt19937& random, Feed feed) {
  // SHA-256 blocks have 64 bytes, so pieces run from 0 to 199 bytes: one piece can finish a
  // buffered tail, cover whole blocks and leave a new tail.
  std::uniform_int_distribution<std::size_t> pieceSize(0, 3 * kSha256BlockSize + 7);
  std::size_t offset = 0;
  // An empty message ends the loop at once, so feed is never called for it.
  while (offset < message.size()) {
    const std::size_t count = std::min(pieceSize(random), message.size() - offset);
    feed(message.data() + offset, count);
    offset += count;
  }
}

struct CompressionCase {
  const char* name;
  // Asked at run time, since the answer depends on the processor as well as the build.
  Sha256Compress (*find)();  // null result: not available here
};

const CompressionCase kCompressions[] = {
    {"Portable", [] { return Sha256Compress{&sha256CompressPortable}; }},
    {"ShaExtensions", &sha256ShaExtensionCompress},
    {"Avx2", &sha256Avx2Compress},
};

class Sha256Compression : public ::testing::TestWithParam<CompressionCase> {
 protected:
  // A skip in SetUp keeps the test body from running, so a null compress_ never reaches a
  // Sha256Stream.
  void SetUp() override {
    compress_ = GetParam().find();
    if (compress_ == nullptr) GTEST_SKIP() << "this build or processor does not run the " << GetParam().name << " code";
  }

  std::string digestOf(const std::vector<unsigned char>& message, std::mt19937& random) const {
    Sha256Stream stream(compress_);
    feedInPieces(message, random, [&](const unsigned char* bytes, std::size_t count) { stream.update(bytes, count); });
    unsigned char digest[kSha256DigestSize];
    stream.finish(digest);
    return hexOf(digest, sizeof digest);
  }

  Sha256Compress compress_ = nullptr;
};

struct KnownDigest {
  std::string message;
  const char* digest;
};

// The published SHA-256 examples: the empty message, one block, two blocks, and many.
const KnownDigest kKnownDigests[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST_P(Sha256Compression, DigestsThePublishedExamples) {
  std::mt19937 random(7);
  for (const auto& known : kKnownDigests) {
    SCOPED_TRACE("message of " + std::to_string(known.message.size()) + " bytes");
    EXPECT_EQ(digestOf(std::vector<unsigned char>(known.message.begin(), known.message.end()), random), known.digest);
  }
}

// Lengths either side of where padding needs a second block (55/56) and of block edges.
const std::size_t kBoundaryLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, (1u << 20) + 3};

TEST_P(Sha256Compression, MatchesMbedTlsAroundBlockBoundaries) {
  std::mt19937 random(2024);
  for (std::size_t length : kBoundaryLengths) {
    SCOPED_TRACE("message of " + std::to_string(length) + " bytes");
    const auto message = nextBytes(length, random);
    EXPECT_EQ(digestOf(message, random), referenceDigest(message));
  }
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Release, Sha256Compression, ::testing::ValuesIn(kCompressions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, PicksTheFastestCompressionTheProcessorRuns) {
  const Sha256Compress extensions = sha256ShaExtensionCompress();
  const Sha256Compress avx2 = sha256Avx2Compress();
  // SHA extensions win over AVX2, and the portable code is the fallback that needs no processor
  // support.
  const Sha256Compress expected = extensions != nullptr ? extensions : avx2 != nullptr ? avx2 : &sha256CompressPortable;
  EXPECT_EQ(selectSha256Compress(), expected);
}

TEST(Sha256, PublicHashMatchesMbedTlsWhateverThePieces) {
  std::mt19937 random(99);
  for (std::size_t length : kBoundaryLengths) {
    SCOPED_TRACE("message of " + std::to_string(length) + " bytes");
    const auto message = nextBytes(length, random);
    // The same message goes through the incremental class in pieces and through sha256Hex in one
    // call; both must agree with the reference, so neither can drift from the other.
    Sha256 hash;
    feedInPieces(message, random, [&](const unsigned char* bytes, std::size_t count) { hash.update(bytes, count); });
    const std::string expected = referenceDigest(message);
    EXPECT_EQ(hash.hexDigest(), expected);
    EXPECT_EQ(sha256Hex(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())), expected);
  }
}

TEST(FileHasDigest, NeedsARegularFileOfTheSizeAndDigest) {
  testing::TempDir dir;
  const auto file = dir.path() / "abc";
  testing::writeText(file, "abc");
  std::filesystem::create_directory(dir.path() / "dir");
  testing::writeText(dir.path() / "empty", "");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uint64_t size;
    std::string sha256;
    // Each failing row departs from the first in one respect. "other digest" has the right size,
    // so only hashing the content can reject it; a missing file and a directory must give false
    // rather than throw.
    bool matches;
  } cases[] = {
      {"size and digest", file, 3, sha256Hex("abc"), true},
      {"other digest", file, 3, sha256Hex("abcd"), false},
      {"other size", file, 4, sha256Hex("abc"), false},
      {"missing file", dir.path() / "missing", 3, sha256Hex("abc"), false},
      {"directory", dir.path() / "dir", 3, sha256Hex("abc"), false},
      {"empty file", dir.path() / "empty", 0, kEmptySha256, true},
  };
  for (const Case& c : cases) EXPECT_EQ(fileHasDigest(c.path, c.size, c.sha256), c.matches) << c.name;
}

TEST(Sha256, EmptyInputIsTheKnownEmptyDigest) {
  EXPECT_EQ(sha256Hex({}), kEmptySha256);
  Sha256 hash;
  // A null pointer with a count of 0 must be accepted. The piecewise tests never try this, because
  // they make no update for an empty message.
  hash.update(nullptr, 0);
  EXPECT_EQ(hash.hexDigest(), kEmptySha256);
}

}  // namespace
}  // namespace ulvenor::boot

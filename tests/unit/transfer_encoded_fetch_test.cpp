// Fetching objects by their compressed form or by a delta, and falling back
// to the plain objects when that fails.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "platform/files.h"
#include "release/digest.h"
#include "tests/unit/codec_test_pe.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "tools/publish/x86_delta.h"
#include "transfer/downloader.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;

const std::string kObjectsUrl = "https://releases.test/objects/";

// Deterministic filler for a given size and seed. The odd factor 131 gives neighbouring bytes
// different values, and the i >> 7 term keeps the pattern from repeating after 256 bytes: byte i +
// 256 is byte i plus 2. Byte 0 is seed * 977 modulo 256, so seed 1 starts with 209.
std::string content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 977 + (i >> 7)) & 0xff);
  return bytes;
}

// Zstandard of bytes; with a prefix, a patch against it.
std::string zstdOf(const std::string& bytes, const std::string& prefix = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  // The prefix is referenced, not copied, and serves the next frame alone, so it has to be set
  // before the compression and stay alive until that ends.
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(written));
  out.resize(written);
  return out;
}

// Digest and size describe the stored bytes as they travel, not what they decode to. The chunk's
// own digest and size cover the decoded bytes, so a compressed fetch has two separate checks.
EncodedObject encodedOf(const std::string& stored) { return EncodedObject{sha256Hex(stored), stored.size()}; }

// Each test gets its own directory and server, so the cache starts empty and the request log at
// zero. A test lists what to fetch, runs fetchItems, and judges the route taken from the server's
// log, the cached files and the last progress report.
class EncodedFetchTest : public ::testing::Test {
 protected:
  // Makes a new downloader for each call, so between two fetches in one test the files on disk and
  // the server's log are what carries over. The factory captures this, so the downloader must not
  // outlive the fixture.
  Downloader downloader() {
    return Downloader(kObjectsUrl, objects(), 3, [this] { return server_.makeSession(); });
  }
  fs::path objects() const { return dir_.path() / "objects"; }
  std::string url(const std::string& sha256) const { return kObjectsUrl + sha256; }
  std::string cached(const std::string& sha256) const { return testing::readText(objectPath(objects(), sha256)); }

  // A chunk of bytes whose plain object and compressed form (stored) are both served.
  Chunk serveCompressed(const std::string& bytes, const std::string& stored) {
    // Serving both forms leaves the choice to the downloader, and the request counts then show
    // which it took.
    Chunk chunk{sha256Hex(bytes), bytes.size(), encodedOf(stored)};
    server_.serve(url(chunk.sha256), bytes);
    server_.serve(url(chunk.zstd->sha256), stored);
    return chunk;
  }

  void fetchItems(const std::vector<FetchItem>& items) {
    downloader().fetchItems(items, cancel_, [this](std::uint64_t done, std::uint64_t total) {
      lastDone_ = done;
      lastTotal_ = total;
    });
  }

  testing::TempDir dir_;
  FakeHttpServer server_;
  CancelToken cancel_;
  std::uint64_t lastDone_ = 0;
  std::uint64_t lastTotal_ = 0;
};

TEST_F(EncodedFetchTest, CompressedFormIsFetchedDecodedAndRemoved) {
  // The run of 4000 equal bytes makes the compressed form far smaller than the 5000 plain bytes,
  // so it is the cheaper choice.
  const std::string bytes = std::string(4000, 'x') + content(1000, 1);
  const Chunk chunk = serveCompressed(bytes, zstdOf(bytes));
  fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});
  EXPECT_EQ(cached(chunk.sha256), bytes);
  EXPECT_EQ(server_.requestCount(url(chunk.sha256)), 0u);
  EXPECT_EQ(server_.requestCount(url(chunk.zstd->sha256)), 1u);
  EXPECT_FALSE(objectExists(objects(), chunk.zstd->sha256));
  // Progress counts the bytes to transfer, here the compressed size, not the 5000 bytes they
  // decode to.
  EXPECT_EQ(lastDone_, chunk.zstd->size);
  EXPECT_EQ(lastTotal_, chunk.zstd->size);
}

// Listed with the digest of stored bytes that do not decode to the chunk: a
// publisher's mistake that the chunk's own digest and size still catch.
struct FallbackCase {
  const char* name;
  std::string (*stored)(const std::string& plain);
};

class CompressedFallback : public EncodedFetchTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(CompressedFallback, FallsBackToThePlainObject) {
  const std::string bytes = std::string(4000, 'y') + content(1000, 2);
  // The listed digest is taken from these very bytes, so the download passes its check and the
  // failure comes from decoding or from comparing the result with the chunk.
  const Chunk chunk = serveCompressed(bytes, GetParam().stored(bytes));
  fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});
  EXPECT_EQ(cached(chunk.sha256), bytes) << GetParam().name;
  EXPECT_EQ(server_.requestCount(url(chunk.sha256)), 1u) << GetParam().name;
  EXPECT_FALSE(objectExists(objects(), chunk.zstd->sha256)) << GetParam().name;
  // The total covers both transfers: the compressed form fetched in vain and the 5000 plain bytes
  // after it.
  EXPECT_EQ(lastTotal_, chunk.zstd->size + chunk.size) << GetParam().name;
}

// With 5000 plain bytes, the first case decodes to 5000 with one bit changed, which the size
// cannot tell and the digest can. The third yields 10000 and the last 4999, both from valid
// frames. The tests are named by index because a test name may not hold spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedFallback,
    ::testing::Values(FallbackCase{"decodes to other bytes of the same size",
                                   [](const std::string& plain) {
                                     std::string other = plain;
                                     other[0] ^= 0x01;
                                     return zstdOf(other);
                                   }},
                      FallbackCase{"not Zstandard at all", [](const std::string&) { return std::string(64, 'z'); }},
                      FallbackCase{"decodes to more than the declared size",
                                   [](const std::string& plain) { return zstdOf(plain + plain); }},
                      FallbackCase{"decodes to less than the declared size",
                                   [](const std::string& plain) { return zstdOf(plain.substr(1)); }}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(EncodedFetchTest, CompressedFormWithAWrongByteIsRefusedAndThePlainObjectFetched) {
  const std::string bytes = std::string(4000, 'w') + content(1000, 3);
  const std::string stored = zstdOf(bytes);
  Chunk chunk = serveCompressed(bytes, stored);
  std::string tampered = stored;
  tampered[tampered.size() / 2] ^= 0x01;
  // Replaces the good bytes at the same address. The flipped bit keeps the size right, so it is
  // the digest of the download that no longer fits the listing.
  server_.serve(url(chunk.zstd->sha256), tampered);
  fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});
  EXPECT_EQ(cached(chunk.sha256), bytes);
  EXPECT_EQ(server_.requestCount(url(chunk.sha256)), 1u);
  EXPECT_FALSE(objectExists(objects(), chunk.zstd->sha256));
}

TEST_F(EncodedFetchTest, CompressedFormLeftByAnEarlierRunIsDecodedWithoutARequest) {
  const std::string bytes = std::string(3000, 'v') + content(500, 4);
  const Chunk chunk = serveCompressed(bytes, zstdOf(bytes));
  // Puts the complete compressed form where a finished download would be, under its own digest, so
  // the decode needs nothing from the server.
  testing::writeText(objectPath(objects(), chunk.zstd->sha256), zstdOf(bytes));
  fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});
  EXPECT_EQ(cached(chunk.sha256), bytes);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EncodedFetchTest, APlainObjectAlmostFetchedBeforeIsResumedWhenThatCostsLess) {
  const std::string bytes = std::string(4000, 'u') + content(1000, 6);
  const Chunk chunk = serveCompressed(bytes, zstdOf(bytes));
  // The second case depends on this bound: with 100 bytes held, 4900 are left, more than the
  // compressed form.
  ASSERT_LT(chunk.zstd->size, 1000u);
  struct Case {
    const char* name;
    std::size_t plainHeld;  // what an earlier run's fallback left of the plain object
    bool resumesPlain;
  } cases[] = {
      {"the rest of the plain object is smaller than the compressed form", bytes.size() - 10, true},
      {"the compressed form is smaller than the rest", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the object finished by the first case would satisfy the second with no request
    // at all.
    removeTree(objects());
    const std::size_t earlier = server_.requests().size();
    // A partial file must hold a true prefix of the object, since the resumed download adds to its
    // end.
    testing::writeText(partialPath(objects(), chunk.sha256), bytes.substr(0, c.plainHeld));
    fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});
    EXPECT_EQ(cached(chunk.sha256), bytes);
    const std::vector<testing::FakeRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), earlier + 1);
    EXPECT_EQ(requests.back().url, url(c.resumesPlain ? chunk.sha256 : chunk.zstd->sha256));
    // The first case asks from byte 4990 on. The second leaves the 100 held bytes aside and
    // fetches the compressed form from its start.
    EXPECT_EQ(requests.back().offset, c.resumesPlain ? c.plainHeld : 0u);
    EXPECT_EQ(lastDone_, lastTotal_);
    // A resumed object counts in full, including the 4990 bytes already held.
    EXPECT_EQ(lastTotal_, c.resumesPlain ? chunk.size : chunk.zstd->size);
  }
}

// A decode writes under a name of its own: the plain object's partial file,
// which an earlier run left, is still there to resume when the decode fails.
TEST_F(EncodedFetchTest, AFailedDecodeLeavesThePlainObjectsPartialFileToResume) {
  const std::string bytes = std::string(4000, 't') + content(1000, 7);
  std::string other = bytes;
  // One changed bit leaves the decoded size right, so the digest is what fails.
  other[0] ^= 0x01;
  const Chunk chunk = serveCompressed(bytes, zstdOf(other));
  const std::size_t plainHeld = 100;
  // The compressed form must cost less than the 4900 bytes that are left, or the plain object
  // would be resumed at once and no decode tried.
  ASSERT_LT(chunk.zstd->size, bytes.size() - plainHeld);
  testing::writeText(partialPath(objects(), chunk.sha256), bytes.substr(0, plainHeld));

  fetchItems({FetchItem{chunk, std::nullopt, {}, {}}});

  EXPECT_EQ(cached(chunk.sha256), bytes);
  const std::vector<testing::FakeRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, url(chunk.zstd->sha256));
  EXPECT_EQ(requests[1].url, url(chunk.sha256));
  EXPECT_EQ(requests[1].offset, plainHeld);
  EXPECT_FALSE(fs::exists(decodingPath(objects(), chunk.sha256)));
}

// Adds a file that can be had in two ways: by one patch against the installed copy, or by its two
// chunks. The whole new file is not served under its own digest, so a cached object of that name
// must come from the patch. first_ has a compressed form and second_ has none, so a fallback uses
// both kinds of fetch.
class DeltaFetchTest : public EncodedFetchTest {
 protected:
  // An old file installed at reference, a new file of two chunks, and a
  // zstd-patch delta between them; every object served.
  void SetUp() override {
    oldBytes_ = content(6000, 5);
    // The 8 inserted bytes shift what follows them, giving 6008 bytes from 6000, and the bit
    // changed at 100 adds an edit in place.
    newBytes_ = oldBytes_.substr(0, 2500) + "inserted" + oldBytes_.substr(2500);
    newBytes_[100] ^= 0x20;
    reference_ = dir_.path() / "installed" / "app.exe";
    testing::writeText(reference_, oldBytes_);
    const std::string firstPart = newBytes_.substr(0, 3000), secondPart = newBytes_.substr(3000);
    first_ = serveCompressed(firstPart, zstdOf(firstPart));
    second_ = Chunk{sha256Hex(secondPart), secondPart.size(), std::nullopt};
    server_.serve(url(second_.sha256), secondPart);
    const std::string patch = zstdOf(newBytes_, oldBytes_);
    delta_ = FileDelta{DeltaMethod::ZstdPatch, sha256Hex(oldBytes_), oldBytes_.size(), encodedOf(patch)};
    server_.serve(url(delta_.object.sha256), patch);
  }
  FetchItem item() const {
    return FetchItem{Chunk{sha256Hex(newBytes_), newBytes_.size(), std::nullopt}, delta_, reference_,
                     {first_, second_}};
  }

  std::string oldBytes_, newBytes_;
  fs::path reference_;
  Chunk first_, second_;
  FileDelta delta_;
};

TEST_F(DeltaFetchTest, DeltaRebuildsTheWholeFileWithoutItsChunks) {
  fetchItems({item()});
  EXPECT_EQ(cached(sha256Hex(newBytes_)), newBytes_);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.bytesServed(), delta_.object.size);
  EXPECT_FALSE(objectExists(objects(), delta_.object.sha256));
  EXPECT_EQ(lastTotal_, delta_.object.size);
}

TEST_F(DeltaFetchTest, AlteredReferenceFallsBackToTheChunks) {
  std::string altered = oldBytes_;
  // The size stays right, so it is the digest named in the delta that rules this file out.
  altered[10] ^= 0x01;
  testing::writeText(reference_, altered);
  // setVerbose changes state that outlives the fetch, so it is set back below before the checks.
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  fetchItems({item()});
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  EXPECT_NE(warnings.find("delta for " + sha256Hex(newBytes_) + " not used"), std::string::npos) << warnings;
  // A fallback leaves the chunks in the cache as separate objects and does not join them.
  EXPECT_FALSE(objectExists(objects(), sha256Hex(newBytes_)));
  EXPECT_EQ(cached(first_.sha256), newBytes_.substr(0, 3000));
  EXPECT_EQ(cached(second_.sha256), newBytes_.substr(3000));
  EXPECT_EQ(server_.requestCount(url(first_.sha256)), 0u);  // its compressed form came instead
  EXPECT_EQ(server_.requestCount(url(first_.zstd->sha256)), 1u);
  EXPECT_EQ(lastDone_, lastTotal_);
}

TEST_F(DeltaFetchTest, MissingDeltaObjectFallsBackToTheChunks) {
  testing::FakeResponse missing;
  missing.status = 404;
  server_.script(url(delta_.object.sha256), {missing});
  fetchItems({item()});
  EXPECT_EQ(cached(second_.sha256), newBytes_.substr(3000));
  EXPECT_TRUE(objectExists(objects(), first_.sha256));
}

// Two files share a chunk and both take a delta; when the deltas fail, both
// fallbacks name the chunk. One worker fetches it while the other waits, and
// the progress total counts it once.
TEST_F(DeltaFetchTest, AChunkTwoFailedDeltasFallBackToIsFetchedOnce) {
  const std::string sharedBytes = content(3000, 9), firstOwn = content(1000, 10), secondOwn = content(1000, 11);
  const Chunk shared{sha256Hex(sharedBytes), sharedBytes.size(), std::nullopt};
  testing::FakeResponse slow;
  slow.body = sharedBytes;
  // 3000 bytes in blocks of 500 make six blocks, about 300 ms with the delay.
  slow.blockSize = 500;
  slow.blockDelay = std::chrono::milliseconds(50);  // keeps the first fetch running while the other worker arrives
  server_.script(url(shared.sha256), {slow});
  const Chunk first{sha256Hex(firstOwn), firstOwn.size(), std::nullopt};
  const Chunk second{sha256Hex(secondOwn), secondOwn.size(), std::nullopt};
  server_.serve(url(first.sha256), firstOwn);
  server_.serve(url(second.sha256), secondOwn);
  // The deltas' objects are not served: both fail at once.
  auto failingDelta = [&](const std::string& name, const std::string& whole, std::vector<Chunk> fallback) {
    // The reference is named with its true digest and size, so the missing object is what makes
    // the delta fail. The digest of a mere name gives an address the server does not know, and 64
    // is the size that enters the progress total.
    const FileDelta gone{DeltaMethod::ZstdPatch, sha256Hex(oldBytes_), oldBytes_.size(),
                         EncodedObject{sha256Hex(name), 64}};
    return FetchItem{Chunk{sha256Hex(whole), whole.size(), std::nullopt}, gone, reference_, std::move(fallback)};
  };

  fetchItems({failingDelta("first delta", sharedBytes + firstOwn, {shared, first}),
              failingDelta("second delta", sharedBytes + secondOwn, {shared, second})});

  EXPECT_EQ(server_.requestCount(url(shared.sha256)), 1u);
  EXPECT_EQ(cached(shared.sha256), sharedBytes);
  EXPECT_EQ(cached(first.sha256), firstOwn);
  EXPECT_EQ(cached(second.sha256), secondOwn);
  // 64 + 64 + 3000 + 1000 + 1000 = 5128: the failed deltas stay in the total and the shared chunk
  // enters once. Done ends at 5000, since no byte of either delta arrived.
  EXPECT_EQ(lastTotal_, 64 + 64 + sharedBytes.size() + firstOwn.size() + secondOwn.size());
  EXPECT_EQ(lastDone_, sharedBytes.size() + firstOwn.size() + secondOwn.size());
}

TEST_F(DeltaFetchTest, CancelBeforeTheDeltaIsAppliedLeavesNothingHalfDone) {
  // Cancelled has to reach the caller and not count as a failed delta, which would start on the
  // chunks instead.
  cancel_.cancel();
  EXPECT_THROW(fetchItems({item()}), Cancelled);
  EXPECT_FALSE(objectExists(objects(), sha256Hex(newBytes_)));
  EXPECT_FALSE(fs::exists(partialPath(objects(), sha256Hex(newBytes_))));
  EXPECT_FALSE(fs::exists(decodingPath(objects(), sha256Hex(newBytes_))));
}

// An installed program, a rebuild with one function more, and the x86-64
// delta between them; an altered installed program or altered served delta
// each leave the delta for the file's own chunk.
TEST_F(EncodedFetchTest, X86DeltaRebuildsTheProgramAndAnyAlterationFallsBackToTheChunk) {
  testing::PeFixture description = testing::samplePeFixture(60, 3);
  const std::string oldProgram = testing::buildPe(description);
  description.functions.insert(description.functions.begin() + 5, {{testing::FixtureOp::kFiller, 2}});
  const std::string newProgram = testing::buildPe(description);
  const std::optional<std::string> delta =
      publish::makeX86Delta(publish::asBytes(oldProgram), publish::asBytes(newProgram), 19);
  ASSERT_TRUE(delta);
  // The program is a single chunk, used as the target and as its own fallback. Both routes end
  // with the same object, so the request count is what tells them apart.
  const Chunk whole{sha256Hex(newProgram), newProgram.size(), std::nullopt};
  const FileDelta x86{DeltaMethod::X86_64, sha256Hex(oldProgram), oldProgram.size(), encodedOf(*delta)};
  const fs::path reference = dir_.path() / "installed" / "app.exe";
  struct Case {
    const char* name;
    bool alterReference, alterDelta;
  };
  int run = 0;
  for (const Case c : {Case{"as published", false, false}, Case{"installed program altered", true, false},
                       Case{"served delta altered", false, true}}) {
    SCOPED_TRACE(c.name);
    std::string installed = oldProgram, served = *delta;
    if (c.alterReference) installed[installed.size() / 2] ^= 0x10;
    if (c.alterDelta) served[served.size() / 2] ^= 0x10;
    testing::writeText(reference, installed);
    // Each case has its own server and objects directory. A program cached by one case would
    // otherwise satisfy the next, and the counts would add up.
    FakeHttpServer server;
    server.serve(url(x86.object.sha256), served);
    server.serve(url(whole.sha256), newProgram);
    const fs::path objectsDir = dir_.path() / ("objects" + std::to_string(run++));
    Downloader(kObjectsUrl, objectsDir, 3, [&server] { return server.makeSession(); })
        .fetchItems({FetchItem{whole, x86, reference, {whole}}}, cancel_, [](std::uint64_t, std::uint64_t) {});
    EXPECT_EQ(testing::readText(objectPath(objectsDir, whole.sha256)), newProgram);
    const bool fellBack = c.alterReference || c.alterDelta;
    EXPECT_EQ(server.requestCount(url(whole.sha256)), fellBack ? 1u : 0u);
    EXPECT_FALSE(objectExists(objectsDir, x86.object.sha256));
  }
}

}  // namespace
}  // namespace ulvenor::boot

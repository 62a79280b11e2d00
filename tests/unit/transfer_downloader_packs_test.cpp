/*
 * Runs the downloader against a fake HTTP server to pin down how objects stored together in one
 * pack are fetched, verified, decoded and placed. The fixture builds five objects and their pack
 * for each test and serves both forms. Its fetch helper runs a new downloader over a list of
 * chunks and leaves the verified digests, the delivered digests and the last progress report in
 * the fixture, where the tests read them. The server's request log then shows which byte ranges
 * came from the pack and which objects were asked for alone. A test that replaces the server or
 * prepares the cache must do so before it calls the helper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "release/digest.h"
#include "tests/unit/codec_test_writer.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "transfer/downloader.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

const std::string kObjectsUrl = "https://releases.test/objects/";

std::string textOf(const testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Five chunks in one pack, the odd ones stored compressed; each stored form is
// also served on its own, as a release tree has them.
class PackedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string packBytes;
    for (unsigned i = 0; i < 5; ++i) {
      // The plain sizes run from 3000 to 5000 in steps of 500, and each object has its own seed,
      // so a mix-up between two objects shows both in the size and in the digest.
      plains_.push_back(testing::randomBytes(3000 + 500 * i, i + 1, 16));
      const bool compressed = i % 2 == 1;
      const std::string stored = compressed ? textOf(testing::zstdFrame(testing::bytesOf(plains_[i]))) : plains_[i];
      // The chunk is named by its plain bytes even when it is stored compressed; the zstd part
      // then describes the stored bytes.
      Chunk chunk{sha256Hex(plains_[i]), plains_[i].size(), std::nullopt};
      if (compressed) chunk.zstd = EncodedObject{sha256Hex(stored), stored.size()};
      // The offset is taken before the bytes are appended. Object 0 is at 0, object 1 at 3000
      // because object 0 is stored plain, and object 2 at 3000 plus the compressed size of object
      // 1.
      pack_.objects.push_back(PackedObject{chunk, packBytes.size()});
      server_->serve(kObjectsUrl + installFormSha256(chunk), stored);
      stored_.push_back(stored);
      packBytes += stored;
    }
    // The digest and size of the pack can only be taken once all five stored forms have been
    // joined.
    pack_.object = EncodedObject{sha256Hex(packBytes), packBytes.size()};
    packBytes_ = packBytes;
    packUrl_ = kObjectsUrl + pack_.object.sha256;
    server_->serve(packUrl_, packBytes_);
  }

  std::filesystem::path objects() const { return dir_.path() / "objects"; }
  const Chunk& chunk(std::size_t i) const { return pack_.objects[i].chunk; }
  std::vector<Chunk> chunks(std::initializer_list<std::size_t> indexes) const {
    std::vector<Chunk> result;
    for (std::size_t i : indexes) result.push_back(chunk(i));
    return result;
  }
  std::uint64_t offsetOf(std::size_t i) const { return pack_.objects[i].offset; }
  // One past the last byte, counted in stored bytes: for a compressed object the plain size would
  // give a wrong range.
  std::uint64_t endOf(std::size_t i) const { return offsetOf(i) + stored_[i].size(); }

  // Fetches the chunks with packs in use (unless told otherwise) and keeps
  // the last progress report.
  void fetch(const std::vector<Chunk>& wanted, unsigned workers = 2, const CancelToken& cancel = CancelToken(),
             const Downloader::Deliveries& deliveries = {}, bool withPacks = true) {
    // A new downloader for every call keeps the results to this run. The session factory looks at
    // server_ only when it is called, so a server replaced before the call is the one used.
    Downloader loader(kObjectsUrl, objects(), workers, [this] { return server_->makeSession(); });
    if (withPacks) loader.usePacks({pack_});
    loader.deliverTo(deliveries);
    // The ready callback may come from several workers at once, so the multiset is guarded. A
    // multiset, because a set would hide an object announced twice.
    std::mutex announcing;
    std::multiset<std::string> announced;
    loader.onObjectReady([&](const std::string& sha256) {
      std::lock_guard lock(announcing);
      announced.insert(sha256);
    });
    loader.fetchAll(wanted, cancel, [this](std::uint64_t done, std::uint64_t total) { last_ = {done, total}; });
    verified_ = loader.verifiedThisRun();
    delivered_ = loader.delivered();
    // Each object brought into the cache, from a pack or alone, is announced once as it comes.
    EXPECT_EQ(announced, std::multiset<std::string>(verified_.begin(), verified_.end()));
  }
  // Built with the same set type as verified_ and delivered_, so the tests can compare them
  // directly.
  std::set<std::string, std::less<>> digestsOf(std::initializer_list<std::size_t> indexes) const {
    std::set<std::string, std::less<>> digests;
    for (std::size_t i : indexes) digests.insert(chunk(i).sha256);
    return digests;
  }

  // Looks under the plain digest and compares with the plain bytes, so a compressed form left
  // undecoded in the cache fails here.
  void expectCached(const std::vector<std::size_t>& indexes) const {
    for (std::size_t i : indexes) {
      EXPECT_EQ(testing::readText(objectPath(objects(), chunk(i).sha256)), plains_[i]) << "object " << i;
    }
  }
  std::vector<FakeRequest> packRequests() const { return requestsOf(packUrl_); }
  std::vector<FakeRequest> requestsOf(const std::string& url) const {
    std::vector<FakeRequest> found;
    for (const FakeRequest& request : server_->requests()) {
      if (request.url == url) found.push_back(request);
    }
    return found;
  }
  // The objects fetched on their own, by index.
  std::vector<std::size_t> fetchedAlone() const {
    // Counts requests and not successes: an object that was asked for alone and refused would be
    // listed as well. The result is in ascending order, as the tests compare it with ordered
    // lists.
    std::vector<std::size_t> alone;
    for (std::size_t i = 0; i < 5; ++i) {
      if (server_->requestCount(kObjectsUrl + installFormSha256(chunk(i))) > 0) alone.push_back(i);
    }
    return alone;
  }

  testing::TempDir dir_;
  std::unique_ptr<FakeHttpServer> server_ = std::make_unique<FakeHttpServer>();
  Pack pack_;
  std::vector<std::string> plains_, stored_;
  std::string packBytes_, packUrl_;
  // Bytes done and bytes in total, as given by the latest progress call.
  std::pair<std::uint64_t, std::uint64_t> last_;
  // Digests that entered the cache, and digests written to a place of their own instead.
  std::set<std::string, std::less<>> verified_, delivered_;
};

// All five objects lie next to each other in the pack, so they merge into one range from 0 to the
// end of the pack, even with two workers.
TEST_F(PackedDownloadTest, AWholePackComesInOneRequestAndIsDecoded) {
  fetch(chunks({0, 1, 2, 3, 4}));
  expectCached({0, 1, 2, 3, 4});
  const auto requests = packRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].offset, 0u);
  EXPECT_EQ(requests[0].length, packBytes_.size());
  EXPECT_TRUE(fetchedAlone().empty());
  // Progress is counted in stored bytes: the total is the size of the pack and not the 20000 bytes
  // of plain content.
  EXPECT_EQ(last_, std::make_pair(std::uint64_t{packBytes_.size()}, std::uint64_t{packBytes_.size()}));
  // Nothing but the chunks is left in the cache: no compressed forms, no partial files.
  std::size_t files = 0;
  // Adding the bool counts one for a regular file and zero for a directory.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(objects())) files += entry.is_regular_file();
  EXPECT_EQ(files, 5u);
}

// Objects 1 and 2 touch and share one range. Object 3 is not wanted, so the gap it leaves puts
// object 4 in a range of its own.
TEST_F(PackedDownloadTest, OnlyTheWantedObjectsAreAskedForAndNeighboursShareARange) {
  fetch(chunks({1, 2, 4}));
  expectCached({1, 2, 4});
  auto requests = packRequests();
  // Two workers may send the two ranges in either order, so they are sorted before they are
  // compared.
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].offset, offsetOf(1));
  EXPECT_EQ(requests[0].length, endOf(2) - offsetOf(1));
  EXPECT_EQ(requests[1].offset, offsetOf(4));
  EXPECT_EQ(requests[1].length, endOf(4) - offsetOf(4));
  EXPECT_TRUE(fetchedAlone().empty());
  // Object 0 was not wanted and must not turn up in the cache.
  EXPECT_FALSE(std::filesystem::exists(objectPath(objects(), chunk(0).sha256)));
}

TEST_F(PackedDownloadTest, BrokenPacksFallBackToSingleObjects) {
  const auto damaged = [this](std::size_t object) {
    FakeResponse response;
    response.body = packBytes_;
    // Changing one bit keeps every length as it was, so the damage shows only when the object's
    // content is checked.
    response.body[offsetOf(object) + 7] ^= 0x20;
    return response;
  };
  // Declares the whole pack but ends the answer after the given number of bytes.
  const auto cutAfter = [this](std::size_t bytes) {
    FakeResponse response;
    response.body = packBytes_;
    response.closeAfter = bytes;
    return response;
  };
  FakeResponse whole;
  whole.body = packBytes_;
  // Sends the body from its first byte whatever range was asked for. That is harmless only when
  // the range is the whole pack, as the third and fourth cases show.
  FakeResponse ignoresRange = whole;
  ignoresRange.ignoreRange = true;
  FakeResponse missing;
  missing.status = 404;
  // The whole pack, labelled as the two objects asked for.
  FakeResponse runsOn = ignoresRange;
  // The stated length fits the range of objects 0 and 1, so only the body itself gives away that
  // more is coming.
  runsOn.contentLength = std::to_string(endOf(1));
  // Objects listed under alone were given up from the pack and fetched singly; packRequests counts
  // ranges and retries together. The missing pack gives 2 because objects 0 and 1 form one range
  // and object 4 another, and a 404 is not tried again.
  const struct {
    const char* what;
    std::vector<FakeResponse> answers;
    std::vector<std::size_t> wanted;
    std::vector<std::size_t> alone;   // fetched on their own
    std::size_t packRequests;
    const char* warning;
  } cases[] = {
      {"a damaged plain object", {damaged(2)}, {0, 1, 2, 3, 4}, {2}, 1, "failed hash verification"},
      {"a damaged compressed object", {damaged(3)}, {0, 1, 2, 3, 4}, {3}, 1, "failed hash verification"},
      {"a range answered with the whole pack", {ignoresRange}, {2, 3, 4}, {2, 3, 4}, 1, "server ignored the range"},
      {"the whole pack asked and answered", {ignoresRange}, {0, 1, 2, 3, 4}, {}, 1, nullptr},
      {"a body running on past the range", {runsOn}, {0, 1}, {}, 1, nullptr},
      {"a missing pack", {missing}, {0, 1, 4}, {0, 1, 4}, 2, "pack range not used (HTTP 404"},
      // Cut inside object 2, and again at once: objects 0 and 1 are kept, the rest come alone.
      {"a pack cut short twice", {cutAfter(static_cast<std::size_t>(offsetOf(2) + 10)), cutAfter(10)},
       {0, 1, 2, 3, 4}, {2, 3, 4}, 2, "pack range not used (download of"},
      // Cut once: the retry asks from the object that was cut and brings the rest.
      {"a pack cut short once", {cutAfter(static_cast<std::size_t>(offsetOf(3) + 1)), whole}, {0, 1, 2, 3, 4},
       {}, 2, "retrying pack range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(objects());
    // A new server starts with an empty request log, so the counts below belong to this case
    // alone.
    server_ = std::make_unique<FakeHttpServer>();
    for (std::size_t i = 0; i < 5; ++i) server_->serve(kObjectsUrl + installFormSha256(chunk(i)), stored_[i]);
    // The answers are used in order and the last one repeats: the missing pack is scripted once
    // but answers both ranges.
    server_->script(packUrl_, c.answers);
    std::vector<Chunk> wanted;
    for (std::size_t i : c.wanted) wanted.push_back(chunk(i));
    setVerbose(true);
    ::testing::internal::CaptureStderr();
    // With one worker the pack requests come one after the other, so each scripted answer meets
    // the request it was written for.
    fetch(wanted, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    setVerbose(false);
    expectCached(c.wanted);
    // Objects taken from the pack and objects fetched alone count alike as verified.
    EXPECT_EQ(verified_.size(), c.wanted.size());
    EXPECT_EQ(fetchedAlone(), c.alone);
    EXPECT_EQ(packRequests().size(), c.packRequests);
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    // Bytes thrown away and fetched again must not leave the final count above or below the total.
    EXPECT_EQ(last_.first, last_.second);
  }
}

TEST_F(PackedDownloadTest, ARetryStartsAtTheObjectThatWasCut) {
  FakeResponse cut;
  cut.body = packBytes_;
  // One byte of object 3 arrives before the cut. It is not kept: the second request starts at the
  // object's first byte and not one byte further on.
  cut.closeAfter = static_cast<std::size_t>(offsetOf(3) + 1);
  FakeResponse whole;
  whole.body = packBytes_;
  server_->script(packUrl_, {cut, whole});
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  fetch(chunks({0, 1, 2, 3, 4}), 1);
  ::testing::internal::GetCapturedStderr();
  setVerbose(false);
  const auto requests = packRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].offset, offsetOf(3));
  // The retry covers objects 3 and 4 only, up to the end of the pack.
  EXPECT_EQ(requests[1].length, packBytes_.size() - offsetOf(3));
  expectCached({0, 1, 2, 3, 4});
}

TEST_F(PackedDownloadTest, ARunCancelledDuringAPackResumesWithWhatIsMissing) {
  FakeResponse slow;
  slow.body = packBytes_;
  // Small blocks with a pause between them give the cancel time to take effect before the pack is
  // complete.
  slow.blockSize = 200;
  slow.blockDelay = std::chrono::milliseconds(20);
  server_->script(packUrl_, {slow});
  CancelToken cancel;
  Downloader loader(kObjectsUrl, objects(), 1, [this] { return server_->makeSession(); });
  loader.usePacks({pack_});
  // Cancelled once two objects are in.
  EXPECT_THROW(loader.fetchAll(chunks({0, 1, 2, 3, 4}), cancel,
                               [&](std::uint64_t done, std::uint64_t) {
                                 // One byte past the end of object 1 means that objects 0 and 1
                                 // have arrived in full.
                                 if (done >= endOf(1) + 1) cancel.cancel();
                               }),
               Cancelled);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < 5; ++i) {
    if (objectExists(objects(), chunk(i).sha256)) kept.push_back(i);
  }
  // How many objects get in before the workers stop depends on timing, so only the bounds are
  // checked: at least the two awaited, but not all five.
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 5u);

  FakeResponse whole;
  whole.body = packBytes_;
  server_->script(packUrl_, {whole});
  fetch(chunks({0, 1, 2, 3, 4}), 1);
  expectCached({0, 1, 2, 3, 4});
  const auto requests = packRequests();
  ASSERT_EQ(requests.size(), 2u);
  // A single worker takes the objects in pack order, so the kept ones are the first of the five
  // and their count is the index of the first one missing. With three kept, the second run starts
  // at object 3.
  EXPECT_EQ(requests[1].offset, offsetOf(kept.size()));
  EXPECT_TRUE(fetchedAlone().empty());
  // The second run counts only what it fetched.
  EXPECT_EQ(last_.second, packBytes_.size() - offsetOf(kept.size()));
}

TEST_F(PackedDownloadTest, ObjectsAlreadyInTheCacheOrStartedAloneAreNotTakenFromThePack) {
  // Object 0 is complete in the cache, and object 2 has 100 bytes of a download on its own.
  // Leaving both out of the pack splits the rest into object 1 and the pair 3 and 4, hence two
  // ranges.
  testing::writeText(objectPath(objects(), chunk(0).sha256), plains_[0]);
  testing::writeText(partialPath(objects(), chunk(2).sha256), plains_[2].substr(0, 100));
  fetch(chunks({0, 1, 2, 3, 4}), 2);
  expectCached({0, 1, 2, 3, 4});
  const auto requests = packRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(fetchedAlone(), (std::vector<std::size_t>{2}));
  // Object 2 goes on from its partial file at byte 100. It is stored plain, so its own digest is
  // its address.
  EXPECT_EQ(requestsOf(kObjectsUrl + chunk(2).sha256).at(0).offset, 100u);
  // What the build may move without reading again: what this run brought, from packs or alone.
  EXPECT_EQ(verified_, digestsOf({1, 2, 3, 4}));
}

// Objects with a place of their own go there instead of into the cache,
// plain or compressed, from a pack or alone: whole files, and pieces written
// at their offset of a file; the others still enter the cache.
TEST_F(PackedDownloadTest, DeliveredObjectsGoToTheirPlacesAndNotIntoTheCache) {
  const std::filesystem::path files = dir_.path() / "staging";
  std::filesystem::create_directories(files);
  const std::filesystem::path joined = files / "joined.bin";
  // Without an offset the object is a whole file. With one it is a piece: object 4 begins where
  // the plain bytes of object 3 end, at 4500, and not at its offset in the pack.
  const Downloader::Deliveries deliveries{{chunk(1).sha256, {files / "one.bin", std::nullopt}},
                                          {chunk(2).sha256, {files / "two.bin", std::nullopt}},
                                          {chunk(3).sha256, {joined, 0}},
                                          {chunk(4).sha256, {joined, plains_[3].size()}}};
  for (const bool withPacks : {true, false}) {
    SCOPED_TRACE(withPacks ? "from the pack" : "alone");
    std::filesystem::remove_all(objects());
    // joined.bin is listed for two objects; removing it a second time does nothing.
    for (const auto& [sha256, delivery] : deliveries) std::filesystem::remove(delivery.file);
    // The file that takes the pieces is created empty before the run; whole files need no such
    // preparation.
    testing::writeText(joined, "");
    server_ = std::make_unique<FakeHttpServer>();
    for (std::size_t i = 0; i < 5; ++i) server_->serve(kObjectsUrl + installFormSha256(chunk(i)), stored_[i]);
    server_->serve(packUrl_, packBytes_);
    fetch(chunks({0, 1, 2, 3, 4}), 2, CancelToken(), deliveries, withPacks);
    EXPECT_EQ(testing::readText(files / "one.bin"), plains_[1]);
    EXPECT_EQ(testing::readText(files / "two.bin"), plains_[2]);
    EXPECT_EQ(testing::readText(joined), plains_[3] + plains_[4]);
    EXPECT_EQ(delivered_, digestsOf({1, 2, 3, 4}));
    // Only object 0 has no place of its own, so it alone enters the cache and counts as verified;
    // the other four count as delivered.
    EXPECT_EQ(verified_, digestsOf({0}));
    expectCached({0});
    // Nothing of the delivered objects stays in the cache: no plain, compressed, partial or decoded file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(objects())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(entry.path().filename().string(), chunk(0).sha256);
      }
    }
    // Confirms that each round took the way it claims: pack requests in the first, none in the
    // second.
    EXPECT_EQ(packRequests().empty(), !withPacks);
    EXPECT_EQ(last_.first, last_.second);
  }
}

}  // namespace
}  // namespace ulvenor::boot

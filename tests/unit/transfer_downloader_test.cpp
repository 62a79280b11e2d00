/*
 * Checks the downloader on single objects against a fake HTTP server: the order of work, resuming,
 * retries, cancelling, progress and the number of workers. A test serves or scripts answers, may
 * leave a partial or complete file in the cache, runs the downloader, and then compares the
 * request log, the cache and the progress reports. The fixture's fetch helper also checks on every
 * run, failed ones included, that the objects announced as ready are those verified. Tests that
 * need their own progress callback call fetchAll directly and so go without that check. A
 * fixture's cancel token stays cancelled once used, so a second run needs a new one.
 */
#include "transfer/downloader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/error.h"
#include "log/log.h"
#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

const std::string kObjectsUrl = "https://releases.test/objects/";

// Distinct, deterministic content.
std::string content(std::size_t size, unsigned seed) {
  // The shift by 7 adds one more every 128 bytes, so the pattern does not simply repeat after 256
  // bytes and a block written at the wrong place changes the digest. The seed moves every byte:
  // the first byte for seed 1 is 977 & 0xff = 209.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 977 + (i >> 7)) & 0xff);
  return bytes;
}

// Only describes the bytes and serves nothing; a test that wants a missing object or a scripted
// answer uses it without serve. There is no compressed form, so the plain digest is also the
// address.
Chunk chunkOf(const std::string& bytes) { return Chunk{sha256Hex(bytes), bytes.size(), std::nullopt}; }

std::string urlOf(const Chunk& chunk) { return kObjectsUrl + chunk.sha256; }

// Captures the warnings logged while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    setVerbose(true);
    ::testing::internal::CaptureStderr();
  }
  // Ends the capture even when a test leaves early by an exception. GoogleTest allows only one
  // capture of stderr at a time, so one left open would break the next test that needs it.
  ~WarningCapture() { finish(); }
  // Can be called more than once: the first call ends the capture and keeps the text, later ones,
  // such as the destructor's, return the kept text.
  std::string finish() {
    if (!finished_) {
      text_ = ::testing::internal::GetCapturedStderr();
      setVerbose(false);
      finished_ = true;
    }
    return text_;
  }

 private:
  bool finished_ = false;
  std::string text_;
};

int occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  // Moves on by one character and not by the length of the piece, so overlapping matches count:
  // "aa" is found twice in "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

class DownloaderTest : public ::testing::Test {
 protected:
  Downloader downloader(unsigned workers) {
    // The session factory refers to this fixture's server, so the downloader must not outlive the
    // test.
    return Downloader(kObjectsUrl, objects(), workers, [this] { return server_.makeSession(); });
  }
  std::filesystem::path objects() const { return dir_.path() / "objects"; }
  Chunk serve(const std::string& bytes) {
    Chunk chunk = chunkOf(bytes);
    server_.serve(urlOf(chunk), bytes);
    return chunk;
  }
  // Leaves the file an interrupted run would have left, for the downloader to find.
  void writePartial(const Chunk& chunk, const std::string& bytes) {
    testing::writeText(partialPath(objects(), chunk.sha256), bytes);
  }
  std::string cached(const Chunk& chunk) const { return testing::readText(objectPath(objects(), chunk.sha256)); }
  bool partialExists(const Chunk& chunk) const {
    return std::filesystem::exists(partialPath(objects(), chunk.sha256));
  }
  // Runs fetchAll and keeps every progress report.
  // Runs fetchAll, keeps every progress report, and checks that exactly the
  // objects it verified were announced as ready, each once, also when it fails.
  void fetch(Downloader& loader, const std::vector<Chunk>& chunks) {
    std::multiset<std::string> announced;
    loader.onObjectReady([&](const std::string& sha256) {
      std::lock_guard lock(reportsMutex_);
      announced.insert(sha256);
    });
    // The comparison sits in a destructor so that it also runs when fetchAll throws. It is
    // declared after announced and therefore runs while that set still exists.
    struct Check {
      Downloader& loader;
      std::multiset<std::string>& announced;
      ~Check() {
        const auto& verified = loader.verifiedThisRun();
        EXPECT_EQ(announced, std::multiset<std::string>(verified.begin(), verified.end()));
      }
    } check{loader, announced};
    loader.fetchAll(chunks, cancel_, [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(reportsMutex_);
      reports_.emplace_back(done, total);
    });
  }

  testing::TempDir dir_;
  FakeHttpServer server_;
  CancelToken cancel_;
  // Guards both the progress reports and the set of announced digests.
  std::mutex reportsMutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

TEST_F(DownloaderTest, FetchesEachMissingObjectOnce) {
  // The cached object of 200 bytes is neither requested nor counted, and the repeats of the first
  // one add nothing: the total is 300 + 100 = 400 from the first report to the last.
  std::string a = content(300, 1), b = content(200, 2), c = content(100, 3);
  Chunk ca = serve(a), cb = serve(b), cc = serve(c);
  testing::writeText(objectPath(objects(), cb.sha256), b);
  auto loader = downloader(6);
  fetch(loader, {ca, ca, cb, ca, cc});
  EXPECT_EQ(server_.requestCount(urlOf(ca)), 1u);
  EXPECT_EQ(server_.requestCount(urlOf(cb)), 0u);
  EXPECT_EQ(server_.requestCount(urlOf(cc)), 1u);
  EXPECT_EQ(cached(ca), a);
  EXPECT_EQ(cached(cc), c);
  EXPECT_FALSE(partialExists(ca));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), std::make_pair(std::uint64_t{400}, std::uint64_t{400}));
  for (const auto& report : reports_) EXPECT_EQ(report.second, 400u);
}

TEST_F(DownloaderTest, EmptyWorkListStartsNothing) {
  std::string a = content(10, 1);
  Chunk ca = chunkOf(a);
  testing::writeText(objectPath(objects(), ca.sha256), a);
  auto loader = downloader(6);
  fetch(loader, {ca});
  fetch(loader, {});
  EXPECT_EQ(server_.sessionsMade(), 0);
  EXPECT_TRUE(server_.requests().empty());
  using Report = std::pair<std::uint64_t, std::uint64_t>;
  // A run with nothing to do still reports once, as 0 of 0. The first run finds its object in the
  // cache, the second gets an empty list.
  EXPECT_EQ(reports_, (std::vector<Report>{{0, 0}, {0, 0}}));
}

TEST_F(DownloaderTest, LargestFirstKeepingInputOrderForEqualSizes) {
  std::string five = content(5, 1), nineA = content(9, 2), nineB = content(9, 3), one = content(1, 4);
  Chunk c5 = serve(five), c9a = serve(nineA), c9b = serve(nineB), c1 = serve(one);
  // One worker sends its requests in the order of the work list, which makes that order visible in
  // the log. With more workers it could vary.
  auto loader = downloader(1);
  fetch(loader, {c5, c9a, c9b, c1});
  std::vector<std::string> order;
  for (const auto& request : server_.requests()) order.push_back(request.url);
  EXPECT_EQ(order, (std::vector<std::string>{urlOf(c9a), urlOf(c9b), urlOf(c5), urlOf(c1)}));
}

// The pieces of one file come one after the other from its start, placed
// as large as they are together, and each lands at its offset.
TEST_F(DownloaderTest, PiecesOfAFileComeInOrderAsLargeAsTheFile) {
  std::string head = content(4, 1), tail = content(7, 2), alone = content(9, 3), small = content(5, 4);
  Chunk cHead = serve(head), cTail = serve(tail), cAlone = serve(alone), cSmall = serve(small);
  const std::filesystem::path file = dir_.path() / "file.bin";
  testing::writeText(file, "");
  auto loader = downloader(1);
  // Together the pieces count as 4 + 7 = 11 bytes, which puts them before the single object of 9.
  // By their own sizes the 9 would come first and the 7 before the 4. The input lists the tail
  // first, so the order has to come from the offsets.
  loader.deliverTo({{cHead.sha256, {file, 0}}, {cTail.sha256, {file, 4}}});
  fetch(loader, {cSmall, cTail, cAlone, cHead});
  std::vector<std::string> order;
  for (const auto& request : server_.requests()) order.push_back(request.url);
  EXPECT_EQ(order, (std::vector<std::string>{urlOf(cHead), urlOf(cTail), urlOf(cAlone), urlOf(cSmall)}));
  EXPECT_EQ(testing::readText(file), head + tail);
  EXPECT_EQ(loader.delivered(), (std::set<std::string, std::less<>>{cHead.sha256, cTail.sha256}));
  EXPECT_FALSE(objectExists(objects(), cHead.sha256));
  // A piece written to its place leaves no partial file in the cache.
  EXPECT_FALSE(partialExists(cTail));
}

TEST_F(DownloaderTest, ResumesFromAPartialFileAtTheCostOfTheMissingBytes) {
  std::string a = content(100, 1);
  Chunk ca = serve(a);
  writePartial(ca, a.substr(0, 40));
  auto loader = downloader(6);
  fetch(loader, {ca});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].offset, 40u);
  EXPECT_EQ(server_.bytesServed(), 60u);
  EXPECT_EQ(cached(ca), a);
  // The 40 bytes on disk are counted in one step: a report is either 0 or at least 40, with
  // nothing in between.
  for (const auto& report : reports_) EXPECT_TRUE(report.first == 0 || report.first >= 40) << report.first;
  EXPECT_EQ(reports_.back().first, 100u);
}

TEST_F(DownloaderTest, CompletePartialFileIsCommittedWithoutARequest) {
  std::string a = content(100, 1);
  Chunk ca = serve(a);
  writePartial(ca, a);
  auto loader = downloader(6);
  fetch(loader, {ca});
  // The object is being served, so a needless request would succeed and show up in this log.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(cached(ca), a);
}

TEST_F(DownloaderTest, OverlongPartialFileIsDiscarded) {
  std::string a = content(100, 1);
  Chunk ca = serve(a);
  // One byte too many means the file cannot be the start of this object, so the download begins
  // again at 0 instead of being cut to size.
  writePartial(ca, a + "x");
  auto loader = downloader(6);
  fetch(loader, {ca});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].offset, 0u);
  EXPECT_EQ(cached(ca), a);
}

TEST_F(DownloaderTest, WholeAnswerToAResumedRequestStartsOver) {
  std::string a = content(100, 1);
  Chunk ca = chunkOf(a);
  FakeResponse whole;
  whole.body = a;
  // The request asks from byte 40 but the answer starts at byte 0. Appending it to the partial
  // file would give 140 bytes, so the 40 old ones have to be dropped.
  whole.ignoreRange = true;
  server_.script(urlOf(ca), {whole});
  writePartial(ca, std::string(40, 'z'));  // wrong bytes: only a restart can verify
  auto loader = downloader(6);
  fetch(loader, {ca});
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(cached(ca), a);
  // The dropped 40 bytes must leave the progress count too, or it would end at 140.
  EXPECT_EQ(reports_.back().first, 100u);
}

TEST_F(DownloaderTest, RangeNotSatisfiableDiscardsThePartialFile) {
  std::string a = content(100, 1);
  Chunk ca = chunkOf(a);
  FakeResponse refused;
  // The server refuses the range from byte 40. The partial file is given up, and the retry asks
  // for the object from its start.
  refused.status = 416;
  FakeResponse good;
  good.body = a;
  server_.script(urlOf(ca), {refused, good});
  writePartial(ca, a.substr(0, 40));
  auto loader = downloader(6);
  WarningCapture warnings;
  fetch(loader, {ca});
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].offset, 40u);
  EXPECT_EQ(requests[1].offset, 0u);
  EXPECT_EQ(cached(ca), a);
  EXPECT_EQ(occurrences(warnings.finish(), "retrying object: HTTP 416 for " + urlOf(ca)), 1);
}

TEST_F(DownloaderTest, MissingObjectFailsAtOnce) {
  // Nothing is served at this address, so the fake server answers 404.
  Chunk ca = chunkOf(content(10, 1));
  auto loader = downloader(6);
  try {
    fetch(loader, {ca});
    // Reached only when fetch did not throw, which would otherwise let the test pass unnoticed.
    ADD_FAILURE();
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.statusCode, 404);
    EXPECT_EQ(std::string(error.what()), "HTTP 404 for " + urlOf(ca));
  }
  // A 404 is final: there is one request and no back-off.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(objectExists(objects(), ca.sha256));
}

// Takes 15 s: the back-off waits 1, 2, 4 and 8 s.
TEST_F(DownloaderTest, UnavailableServerIsTriedFiveTimes) {
  Chunk ca = chunkOf(content(10, 1));
  FakeResponse unavailable;
  unavailable.status = 503;
  // The single scripted answer repeats, so all five attempts meet a 503.
  server_.script(urlOf(ca), {unavailable});
  auto loader = downloader(6);
  WarningCapture warnings;
  try {
    fetch(loader, {ca});
    ADD_FAILURE();
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.statusCode, 503);
  }
  EXPECT_EQ(server_.requests().size(), 5u);
  // One warning per retry: five attempts have four retries between them, and the last failure is
  // thrown instead of logged as a retry.
  EXPECT_EQ(occurrences(warnings.finish(), "retrying object: HTTP 503 for " + urlOf(ca)), 4);
}

// Each bad answer is followed by a good one: the object must still arrive verified.
TEST_F(DownloaderTest, BadAnswersAreRetriedAndNeverCached) {
  std::string a = content(100, 1);
  Chunk ca = chunkOf(a);
  struct Case {
    const char* name;
    FakeResponse bad;
    std::string warning;
  };
  FakeResponse wrongBytes;
  // The right length with other content, so only the digest can tell.
  wrongBytes.body = content(100, 2);
  FakeResponse longer;
  // Without a stated length the 4 extra bytes are noticed only while the body is being read.
  longer.body = a + "tail";
  longer.omitContentLength = true;
  FakeResponse wrongLength;
  wrongLength.body = a;
  // The stated length contradicts the manifest's 100, although the body itself is right.
  wrongLength.contentLength = "99";
  FakeResponse shortAnswer;
  // The answer ends normally after 30 bytes and gives no length, so it is up to the downloader to
  // notice that 70 are missing.
  shortAnswer.body = a.substr(0, 30);
  shortAnswer.omitContentLength = true;
  FakeResponse broken;
  broken.body = a;
  // Here the connection fails after 30 bytes, in contrast to the short answer, which ends without
  // an error.
  broken.failAfter = 30;
  FakeResponse tooManyRequests;
  tooManyRequests.status = 429;
  Case cases[] = {
      {"wrong bytes", wrongBytes, "object " + ca.sha256 + " failed hash verification"},
      {"longer", longer, "object is larger than the manifest says"},
      {"wrong length", wrongLength, "object size differs from the manifest"},
      {"short", shortAnswer, "object " + ca.sha256 + " is truncated"},
      {"broken", broken, "download of " + urlOf(ca) + " failed: WinHTTP error 12030"},
      {"429", tooManyRequests, "HTTP 429 for " + urlOf(ca)},
  };
  // Into the cache, and as a piece written at its place in a larger file.
  for (const bool piece : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", a piece" : ""));
      // A cache and a server of its own for each case, so nothing kept from one bad answer can
      // help the next one.
      testing::TempDir dir;
      FakeHttpServer server;
      FakeResponse good;
      good.body = a;
      server.script(urlOf(ca), {c.bad, good});
      const std::filesystem::path file = dir.path() / "file.bin";
      Downloader loader(kObjectsUrl, dir.path() / "objects", 2, [&] { return server.makeSession(); });
      if (piece) {
        // The piece fills bytes 4 to 103 of a file of 108. The 4 bytes before it and the 4 after
        // it must still be there after the failed attempt and the retry.
        testing::writeText(file, "head" + std::string(100, '.') + "tail");
        loader.deliverTo({{ca.sha256, {file, 4}}});
      }
      WarningCapture warnings;
      loader.fetchAll({ca}, cancel_, nullptr);
      EXPECT_EQ(occurrences(warnings.finish(), "retrying object: " + c.warning), 1);
      if (piece) {
        EXPECT_EQ(testing::readText(file), "head" + a + "tail");
      } else {
        EXPECT_EQ(testing::readText(objectPath(dir.path() / "objects", ca.sha256)), a);
      }
      // Two requests mean that one retry was enough: nothing left from the bad answer spoiled the
      // good one.
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

TEST_F(DownloaderTest, InterruptedTransferResumesWhereItBroke) {
  std::string a = content(100, 1);
  Chunk ca = chunkOf(a);
  FakeResponse broken;
  broken.body = a;
  broken.failAfter = 30;
  FakeResponse good;
  good.body = a;
  server_.script(urlOf(ca), {broken, good});
  auto loader = downloader(6);
  WarningCapture warnings;
  fetch(loader, {ca});
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].offset, 30u);
  // 30 bytes before the break and 70 after it: no byte was sent twice.
  EXPECT_EQ(server_.bytesServed(), 100u);
  EXPECT_EQ(cached(ca), a);
}

TEST_F(DownloaderTest, CancelDuringBackOffEndsWithCancelled) {
  Chunk ca = chunkOf(content(10, 1));
  FakeResponse unavailable;
  unavailable.status = 503;
  server_.script(urlOf(ca), {unavailable});
  auto loader = downloader(6);
  WarningCapture warnings;
  EXPECT_THROW(loader.fetchAll({ca}, cancel_,
                               [&](std::uint64_t, std::uint64_t) {
                                 // Cancels at the first report after the server has seen a
                                 // request. No byte has arrived by then, so this relies on
                                 // progress being reported during the back-off as well.
                                 if (server_.requestCount(urlOf(ca)) > 0) cancel_.cancel();
                               }),
               Cancelled);
  // The cancel must end the wait itself; a second request would mean the back-off had run its
  // course.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DownloaderTest, CancelDuringTransferKeepsThePartialFileForTheNextRun) {
  std::string big = content(1 << 20, 1);
  Chunk cb = chunkOf(big);
  FakeResponse slow;
  slow.body = big;
  // 1 MiB in blocks of 4096 bytes is 256 blocks. With 2 ms for each the transfer takes about half
  // a second or more, which leaves room to cancel in the middle.
  slow.blockSize = 4096;
  slow.blockDelay = std::chrono::milliseconds(2);
  server_.script(urlOf(cb), {slow});
  auto loader = downloader(6);
  EXPECT_THROW(loader.fetchAll({cb}, cancel_,
                               [&](std::uint64_t done, std::uint64_t) {
                                 if (done > 0) cancel_.cancel();
                               }),
               Cancelled);
  std::uint64_t firstRun = server_.bytesServed();
  EXPECT_LT(firstRun, big.size());
  ASSERT_TRUE(partialExists(cb));
  // What the server sent before the cancel is all on disk, so the next run can go on from exactly
  // there.
  EXPECT_EQ(std::filesystem::file_size(partialPath(objects(), cb.sha256)), firstRun);

  FakeResponse fast;
  fast.body = big;
  server_.script(urlOf(cb), {fast});
  // The old token stays cancelled and would end the second run too.
  CancelToken fresh;
  loader.fetchAll({cb}, fresh, nullptr);
  EXPECT_EQ(server_.requests().back().offset, firstRun);
  // The sum over both runs equals the size of the object, so the second run fetched only what was
  // missing.
  EXPECT_EQ(server_.bytesServed(), big.size());
  EXPECT_EQ(cached(cb), big);
}

TEST_F(DownloaderTest, FinalFailureStopsTheOthersAndIsReported) {
  std::string big = content(1 << 20, 1);
  Chunk cb = chunkOf(big);
  FakeResponse slow;
  slow.body = big;
  slow.blockSize = 4096;
  slow.blockDelay = std::chrono::milliseconds(2);
  server_.script(urlOf(cb), {slow});
  Chunk missing = chunkOf(content(10, 2));
  FakeResponse forbidden;
  forbidden.status = 403;
  // The refusal comes after 50 ms, while the big transfer is under way and far from done. It is
  // not retried, because a back-off would give the big one time to finish.
  forbidden.delay = std::chrono::milliseconds(50);
  server_.script(urlOf(missing), {forbidden});
  auto loader = downloader(6);
  try {
    fetch(loader, {cb, missing});
    ADD_FAILURE();
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.statusCode, 403);
  }
  // The failure of one object stops the transfer of the other, which therefore stays incomplete
  // and out of the cache.
  EXPECT_LT(server_.bytesServed(), big.size());
  EXPECT_FALSE(objectExists(objects(), cb.sha256));
}

TEST_F(DownloaderTest, ThrowingProgressCallbackStopsAndJoinsTheWorkers) {
  std::string big = content(1 << 20, 1);
  Chunk cb = chunkOf(big);
  FakeResponse slow;
  slow.body = big;
  slow.blockSize = 4096;
  slow.blockDelay = std::chrono::milliseconds(2);
  server_.script(urlOf(cb), {slow});
  auto loader = downloader(6);
  // The exception has to reach the caller of fetchAll with its type unchanged, and the transfer
  // has to stop as it does for a cancel.
  EXPECT_THROW(loader.fetchAll({cb}, cancel_, [](std::uint64_t, std::uint64_t) { throw std::runtime_error("ui"); }),
               std::runtime_error);
  EXPECT_LT(server_.bytesServed(), big.size());
  EXPECT_FALSE(objectExists(objects(), cb.sha256));
}

TEST_F(DownloaderTest, StartsNoMoreWorkersThanObjects) {
  Chunk ca = serve(content(10, 1)), cb = serve(content(20, 2));
  auto loader = downloader(6);
  fetch(loader, {ca, cb});
  // A worker makes one session, so the sessions count the workers: two objects need two of the six
  // allowed.
  EXPECT_EQ(server_.sessionsMade(), 2);
}

TEST_F(DownloaderTest, ManyObjectsOverManyWorkers) {
  std::vector<Chunk> chunks;
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 2443 bytes and the seeds differ, so an object stored under another's
    // digest would be found below.
    bodies.push_back(content(1000 + 37 * i, i));
    chunks.push_back(serve(bodies.back()));
  }
  auto loader = downloader(6);
  fetch(loader, chunks);
  // Six sessions for 40 objects: each worker keeps its session for all the objects it takes.
  EXPECT_EQ(server_.sessionsMade(), 6);
  for (unsigned i = 0; i < chunks.size(); ++i) EXPECT_EQ(cached(chunks[i]), bodies[i]);
  EXPECT_EQ(reports_.back().first, reports_.back().second);
}

}  // namespace
}  // namespace ulvenor::boot

/*
 * Checks the time limits on downloads with a clock that the tests control, so minutes of waiting
 * cost no real time. The first two tests drive the deadline and the throughput floor directly. The
 * others run httpGetText and Downloader against a scripted server; there the clock steps forward
 * when it is read, so the number of blocks decides how much time seems to pass. Failures are
 * compared as text, "(no failure)" standing for none.
 */
#include "transfer/transfer_pace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/error.h"
#include "log/log.h"
#include "release/digest.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"
#include "transfer/downloader.h"
#include "transfer/object_cache.h"

namespace ulvenor::boot {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::FakeHttpServer;
using testing::FakeResponse;

const std::string kUrl = "https://releases.test/releases/stable.json";

// A clock the test moves by hand, optionally a step further on every reading
// (a server that takes that long for each block).
class ManualClock {
 public:
  void advance(std::chrono::milliseconds by) { now_->fetch_add(by.count()); }
  // Every reading after the first `readings` is `step` later than the one before.
  void stepEachReading(std::chrono::milliseconds step, long readings = -1) {
    step_->store(step.count());
    // A negative count never runs down, so the default steps for good; at 0 only advance() moves
    // the clock.
    left_->store(readings);
  }
  // The returned function shares the counters instead of copying their values, so advance() and
  // stepEachReading() also act on clocks already handed out. The step is added before the time is
  // returned: from 0 with a 1 s step, the first reading is already 1 s.
  TransferClock clock() const {
    return [now = now_, step = step_, left = left_] {
      if (left->load() != 0) {
        now->fetch_add(step->load());
        if (left->load() > 0) left->fetch_sub(1);
      }
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    };
  }

 private:
  std::shared_ptr<std::atomic<long long>> now_ = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<std::atomic<long long>> step_ = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<std::atomic<long>> left_ = std::make_shared<std::atomic<long>>(0);
};

const std::string kTooSlow =
    "download of " + kUrl + " is too slow (fewer than 16384 bytes in 30 seconds)";
const std::string kTooLong = "download of " + kUrl + " took longer than 120 seconds";

// The clock moves after the deadline is constructed, so time counts from construction. The limit
// itself is already too late: 119999 ms passes, 120000 ms fails.
TEST(DocumentDeadline, PassesOnlyWithinItsTime) {
  struct Case {
    std::chrono::milliseconds elapsed;
    bool passes;
  } cases[] = {{0ms, true}, {119999ms, true}, {120000ms, false}, {3600000ms, false}};
  for (const Case& c : cases) {
    ManualClock time;
    DocumentDeadline deadline(kUrl, time.clock());
    time.advance(c.elapsed);
    EXPECT_EQ(failureOf([&] { deadline.check(); }), c.passes ? "(no failure)" : kTooLong) << c.elapsed.count();
  }
}

// Bytes that arrive as a window closes still count for it, as with 16384 bytes at 30 s. With one
// byte every 20 s, the first arrival falls in an open window and passes; at 40 s only 2 bytes have
// come and add() fails.
TEST(ThroughputFloor, NeedsTheMinimumInEveryWindow) {
  struct Arrival {
    std::chrono::milliseconds after;  // since the previous arrival, or the start
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    bool passes;
  } cases[] = {
      {"enough at first, then a stall", {{1s, 16384}, {29s, 0}, {10s, 8192}, {20s, 8192}, {31s, 1}}, false},
      {"fast enough", {{10s, 10000}, {10s, 10000}, {15s, 1}, {29s, 16384}, {1s, 1}}, true},
      {"one byte every 20 s", {{20s, 1}, {20s, 1}}, false},
      {"window still open", {{29s, 1}}, true},
      {"silence then a trickle", {{5min, 100}}, false},
      {"exactly the minimum", {{30s, 16384}}, true},
  };
  for (const Case& c : cases) {
    ManualClock time;
    ThroughputFloor floor(kUrl, time.clock());
    time.advance(1h);  // the request itself takes no part
    floor.start();
    std::string failure = "(no failure)";
    for (const Arrival& arrival : c.arrivals) {
      time.advance(arrival.after);
      failure = failureOf([&] { floor.add(arrival.bytes); });
      // A later add() that passes would overwrite the failure.
      if (failure != "(no failure)") break;
    }
    EXPECT_EQ(failure, c.passes ? "(no failure)" : kTooSlow) << c.what;
  }
}

TEST(HttpGetText, DocumentArrivingTooSlowlyFailsAtItsDeadline) {
  FakeHttpServer server;
  FakeResponse trickle;
  trickle.body = std::string(200, '{');
  trickle.blockSize = 1;
  server.script(kUrl, {trickle});
  ManualClock time;
  time.stepEachReading(1s);  // one byte a second: 200 s for the whole body
  auto session = server.makeSession();
  CancelToken cancel;
  EXPECT_EQ(failureOf([&] { httpGetText(*session, kUrl, 1024, cancel, time.clock()); }), kTooLong);
}

TEST(HttpGetText, DocumentWithinItsDeadlineArrivesWhole) {
  FakeHttpServer server;
  FakeResponse steady;
  steady.body = std::string(100, 'x');
  steady.blockSize = 1;
  server.script(kUrl, {steady});
  ManualClock time;
  time.stepEachReading(1s);  // 100 s for the whole body
  auto session = server.makeSession();
  CancelToken cancel;
  EXPECT_EQ(httpGetText(*session, kUrl, 1024, cancel, time.clock()), steady.body);
}

TEST(DownloaderPace, StallingObjectIsRetriedAndResumed) {
  testing::TempDir dir;
  const std::string objectsUrl = "https://releases.test/objects/";
  std::string bytes(10000, '\0');
  // The shifted term keeps the pattern from repeating every 256 bytes: i = 0 gives 0, i = 256
  // gives 1800, which is 8 as a byte. Bytes resumed 256 off would not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 5));
  const Chunk chunk{sha256Hex(bytes), bytes.size(), std::nullopt};
  const std::string url = objectsUrl + chunk.sha256;

  FakeHttpServer server;
  FakeResponse stalling;
  stalling.body = bytes;
  stalling.blockSize = 100;
  server.script(url, {stalling});
  ManualClock time;
  // At 100 bytes a step, 30 s pass with about 3000 bytes, far below 16384, so the first attempt
  // fails. The retry gets the same scripted response, but only about 10 steps are left before the
  // clock stands still, too few to fill another 30 s window.
  time.stepEachReading(1s, 40);  // 100 bytes a second at first, then fast

  Downloader downloader(objectsUrl, dir.path(), 1, [&] { return server.makeSession(); }, time.clock());
  setVerbose(true);
  ::testing::internal::CaptureStderr();
  CancelToken cancel;
  downloader.fetchAll({chunk}, cancel, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  setVerbose(false);

  EXPECT_NE(log.find("retrying object: download of " + url + " is too slow (fewer than 16384 bytes in 30 seconds)"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::readText(objectPath(dir.path(), chunk.sha256)), bytes);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].offset, 0u);
  EXPECT_GT(requests[1].offset, 0u);  // the bytes of the slow attempt are kept
}

}  // namespace
}  // namespace ulvenor::boot

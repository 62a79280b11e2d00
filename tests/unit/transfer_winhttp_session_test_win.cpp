// The WinHTTP session against a real HTTPS server. Needs, or skips without:
//   ULVENOR_TEST_HTTPS_URL  base URL of a static HTTPS server with Range support, ending in "/"
//   ULVENOR_TEST_HTTPS_DIR  the directory it serves, as this process sees it (fixtures go there)
//   ULVENOR_TEST_HTTPS_UNTRUSTED_URL  any URL on a server whose certificate is not trusted
#include "transfer/winhttp_session_win.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.h"
#include "platform/text.h"
#include "tests/unit/test_support.h"
#include "transfer/http_response.h"

namespace ulvenor::boot {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty look the same to the callers, which skip the test in both cases.
  return value ? value : "";
}

using ::ulvenor::boot::testing::failureOf;

struct CollectingSink : HttpSink {
  // No test asks for offset 99, so a begin() that never came shows up, which 0 would hide.
  std::uint64_t start = 99;
  std::optional<std::uint64_t> length;
  std::string body;
  std::function<void()> onWrite;

  void begin(std::uint64_t offset, std::optional<std::uint64_t> declared) override {
    start = offset;
    length = declared;
  }
  void write(const char* data, std::size_t size) override {
    EXPECT_LE(size, kHttpBlockSize);
    body.append(data, size);
    // Runs after the append, so a cancel from here still leaves the current block in body.
    if (onWrite) onWrite();
  }
};

TEST(WinHttpSession, RefusesAnythingButHttpsBeforeConnecting) {
  WinHttpSession session;
  CancelToken cancel;
  CollectingSink sink;
  for (std::string url : {"http://localhost/file", "ftp://localhost/file", "not a url", ""}) {
    EXPECT_EQ(failureOf([&] { session.get(url, ByteRange{0, std::nullopt}, sink, cancel); }), "refusing non-https URL " + url);
  }
  // Refused URLs leave no entry, so the scheme has to be checked before a connection is cached.
  EXPECT_EQ(session.cachedConnections(), 0u);
}

TEST(WinHttpSession, RefusedConnectionIsANetworkError) {
  WinHttpSession session;
  CancelToken cancel;
  CollectingSink sink;
  const std::string url = "https://localhost:1/nothing";
  // The error code is left out of the comparison. failureOf gives only text, so a second request
  // checks the exception type.
  std::string message = failureOf([&] { session.get(url, ByteRange{0, std::nullopt}, sink, cancel); });
  EXPECT_EQ(message.rfind("request for " + url + " failed: WinHTTP error ", 0), 0u) << message;
  EXPECT_THROW(session.get(url, ByteRange{0, std::nullopt}, sink, cancel), NetworkError);
}

// Writes a file into the directory that the server publishes and fetches it back over HTTPS.
// GoogleTest builds a new fixture for each test, so each starts with its own session and a token
// that isn't cancelled.
class WinHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = environment("ULVENOR_TEST_HTTPS_URL");
    served_ = environment("ULVENOR_TEST_HTTPS_DIR");
    if (base_.empty() || served_.empty()) GTEST_SKIP() << "ULVENOR_TEST_HTTPS_URL and ULVENOR_TEST_HTTPS_DIR unset";
    // The test name gives each test its own file, so no test removes one that another still reads.
    name_ = "winhttp-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    body_.resize(300000);
    // The shifted term makes bytes 512 apart differ: i = 0 gives 0, i = 512 gives 15873, which is
    // 1 as a byte. A range that is off by 512 bytes therefore doesn't compare equal.
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 31 + (i >> 9));
    testing::writeText(file(), body_);
  }
  void TearDown() override {
    // With an error_code a failed removal is ignored; without it, remove() would throw out of
    // TearDown.
    std::error_code ignored;
    if (!served_.empty()) std::filesystem::remove(file(), ignored);
  }
  std::filesystem::path file() const { return pathFromUtf8(served_) / pathFromUtf8(name_); }
  std::string url() const { return base_ + name_; }

  std::string base_;
  std::string served_;
  std::string name_;
  std::string body_;
  WinHttpSession session_;
  CancelToken cancel_;
};

TEST_F(WinHttpServerTest, FetchesAWholeResource) {
  CollectingSink sink;
  session_.get(url(), ByteRange{0, std::nullopt}, sink, cancel_);
  EXPECT_EQ(sink.start, 0u);
  EXPECT_EQ(sink.length, body_.size());
  // A failed EXPECT_EQ would print both 300000-byte bodies.
  EXPECT_TRUE(sink.body == body_);
}

TEST_F(WinHttpServerTest, FetchesTheRestFromAnOffset) {
  CollectingSink sink;
  session_.get(url(), ByteRange{100000, std::nullopt}, sink, cancel_);
  EXPECT_EQ(sink.start, 100000u);
  // The declared length covers what is sent, not the whole file: 300000 - 100000 = 200000.
  EXPECT_EQ(sink.length, body_.size() - 100000);
  EXPECT_TRUE(sink.body == body_.substr(100000));
}

TEST_F(WinHttpServerTest, FetchesARangeOfSomeLength) {
  CollectingSink sink;
  session_.get(url(), ByteRange{100000, 5000}, sink, cancel_);
  EXPECT_EQ(sink.start, 100000u);
  EXPECT_EQ(sink.length, 5000u);
  EXPECT_TRUE(sink.body == body_.substr(100000, 5000));
}

// The second case starts at 300010, beyond the end of the 300000-byte file, so there is no byte to
// send and 416 is due. An exception of another type isn't caught here and fails the test.
TEST_F(WinHttpServerTest, StatusFailuresCarryTheirCode) {
  struct Case {
    std::string url;
    std::uint64_t offset;
    int status;
  } cases[] = {{base_ + name_ + "-missing", 0, 404}, {url(), body_.size() + 10, 416}};
  for (const auto& c : cases) {
    CollectingSink sink;
    try {
      session_.get(c.url, ByteRange{c.offset, std::nullopt}, sink, cancel_);
      ADD_FAILURE() << c.url;
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.statusCode, c.status);
      EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(c.status) + " for " + c.url);
    }
  }
  // The session stays usable after a failure.
  EXPECT_EQ(httpGetText(session_, url(), body_.size(), cancel_).size(), body_.size());
}

// The limit is inclusive: 300000 bytes pass a limit of 300000 and fail one of 299999.
TEST_F(WinHttpServerTest, TextLimitIsCheckedAgainstTheDeclaredLength) {
  EXPECT_EQ(httpGetText(session_, url(), body_.size(), cancel_).size(), body_.size());
  EXPECT_EQ(failureOf([&] { httpGetText(session_, url(), body_.size() - 1, cancel_); }),
            url() + " is larger than expected");
}

TEST_F(WinHttpServerTest, CancelStopsTheBodyWithCancelled) {
  CollectingSink sink;
  // Cancels from inside the first write, so the session has to notice the token while the body is
  // under way.
  sink.onWrite = [&] { cancel_.cancel(); };
  EXPECT_THROW(session_.get(url(), ByteRange{0, std::nullopt}, sink, cancel_), Cancelled);
  EXPECT_LT(sink.body.size(), body_.size());
}

TEST_F(WinHttpServerTest, OneConnectionPerHostAndPort) {
  CollectingSink first, second;
  session_.get(url(), ByteRange{0, std::nullopt}, first, cancel_);
  session_.get(url(), ByteRange{5, std::nullopt}, second, cancel_);
  EXPECT_EQ(session_.cachedConnections(), 1u);
  CollectingSink other;
  // The port differs, so a new entry is made, and it stays cached though the request fails.
  EXPECT_THROW(session_.get("https://localhost:1/" + name_, ByteRange{}, other, cancel_), NetworkError);
  EXPECT_EQ(session_.cachedConnections(), 2u);
}

TEST(WinHttpSession, UntrustedCertificateIsRefused) {
  std::string url = environment("ULVENOR_TEST_HTTPS_UNTRUSTED_URL");
  if (url.empty()) GTEST_SKIP() << "ULVENOR_TEST_HTTPS_UNTRUSTED_URL unset";
  WinHttpSession session;
  CancelToken cancel;
  CollectingSink sink;
  // Windows reports the untrusted chain as a certificate failure; Wine only
  // as a secure-channel error (12157), which maps to the generic text. Either
  // is followed by what the code means.
  std::string message = failureOf([&] { session.get(url, ByteRange{0, std::nullopt}, sink, cancel); });
  EXPECT_TRUE(message.rfind("certificate verification failed: request for " + url + " failed (", 0) == 0 ||
              message.rfind("request for " + url + " failed: WinHTTP error 12157 (", 0) == 0)
      << message;
  EXPECT_EQ(message.back(), ')') << message;
  // The refusal has to come before any body byte reaches the sink.
  EXPECT_TRUE(sink.body.empty());
}

}  // namespace
}  // namespace ulvenor::boot

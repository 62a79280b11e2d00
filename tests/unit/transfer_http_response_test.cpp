// The transport-independent rules of a GET, driven through the scripted server
// (which hands its response heads to the same code the WinHTTP session uses).
#include "transfer/http_response.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/unit/test_support.h"
#include "tests/unit/transfer_test_http_session.h"

namespace ulvenor::boot {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

const std::string kUrl = "https://releases.test/objects/abc";

using ::ulvenor::boot::testing::failureOf;

// Records what a session hands to its sink.
struct RecordingSink : HttpSink {
  int begins = 0;
  // A value no test asks for, so a sink that was never begun is not mistaken for one begun at 0.
  std::uint64_t start = 99;
  std::optional<std::uint64_t> length;
  std::string body;
  std::function<void()> onWrite;

  void begin(std::uint64_t offset, std::optional<std::uint64_t> declared) override {
    ++begins;
    start = offset;
    length = declared;
  }
  // Holds a session to its contract: no empty blocks and none above kHttpBlockSize. onWrite runs
  // after the block is kept, so a test that cancels from it still finds that block in body.
  void write(const char* data, std::size_t size) override {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, kHttpBlockSize);
    body.append(data, size);
    if (onWrite) onWrite();
  }
};

// The identity encoding keeps offsets and lengths in terms of the stored bytes, which resuming
// relies on. Offset 0 without a length means the whole object, so no Range header is sent.
TEST(HttpRequestHeaders, RangeFromAnOffsetOrOfALength) {
  EXPECT_EQ(requestHeaders({0, std::nullopt}), "Accept-Encoding: identity\r\n");
  EXPECT_EQ(requestHeaders({5, std::nullopt}), "Accept-Encoding: identity\r\nRange: bytes=5-\r\n");
  EXPECT_EQ(requestHeaders({1048576, std::nullopt}), "Accept-Encoding: identity\r\nRange: bytes=1048576-\r\n");
  // A range of some length names its last byte, also from the first byte on.
  EXPECT_EQ(requestHeaders({0, 1}), "Accept-Encoding: identity\r\nRange: bytes=0-0\r\n");
  // The last byte is inclusive: 100 + 50 - 1 = 149.
  EXPECT_EQ(requestHeaders({100, 50}), "Accept-Encoding: identity\r\nRange: bytes=100-149\r\n");
}

// The request asked for byte 100 on. A missing header, another unit or another start is the wrong
// range, while "bytes " without a number that fits 64 bits after it is malformed; the last case is
// one above the largest. The end and the total are not required, so "bytes 100" passes.
TEST(HttpBodyStart, PartialAnswersMustStartAtTheRequestedOffset) {
  const std::string wrong = "server returned the wrong byte range for " + kUrl;
  const std::string malformed = "malformed response headers from " + kUrl;
  struct Case {
    std::optional<std::string> contentRange;
    std::string outcome;
  } cases[] = {
      {"bytes 100-199/200", "100"},
      {"bytes 100", "100"},
      {"bytes 50-199/200", wrong},
      {std::nullopt, wrong},
      {"items 100-199/200", wrong},
      {"bytes", wrong},
      {"bytes x-199/200", malformed},
      {"bytes ", malformed},
      {"bytes 18446744073709551616-", malformed},
  };
  for (const auto& c : cases) {
    ResponseHead head{206, c.contentRange, std::nullopt};
    std::string outcome;
    // Folds the returned offset and the error text into one string, so one table holds both kinds
    // of outcome.
    try {
      outcome = std::to_string(bodyStart(head, 100, kUrl));
    } catch (const NetworkError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.contentRange.value_or("(none)");
  }
}

TEST(HttpBodyStart, WholeAnswerStartsAtZeroAndOtherStatusesFail) {
  // A 200 carries the whole object, so the start is 0 although 5 was asked for.
  EXPECT_EQ(bodyStart(ResponseHead{200, std::nullopt, std::nullopt}, 5, kUrl), 0u);
  for (int status : {404, 416, 503, 301, 0}) {
    try {
      // The headers would suit a partial answer from byte 5, yet the status decides.
      bodyStart(ResponseHead{status, "bytes 5-9/10", "5"}, 5, kUrl);
      ADD_FAILURE() << status;
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.statusCode, status);
      EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(status) + " for " + kUrl);
    }
  }
}

TEST(HttpDeclaredLength, DecimalOrAbsent) {
  auto length = [](std::optional<std::string> text) { return declaredLength({200, std::nullopt, text}, kUrl); };
  EXPECT_EQ(length("10"), 10u);
  // The largest 64-bit value is accepted, and the next one, in the list below, is refused rather
  // than wrapped round to 0. An empty header counts as absent.
  EXPECT_EQ(length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(length(std::nullopt), std::nullopt);
  EXPECT_EQ(length(""), std::nullopt);
  for (const char* bad : {"1x", "-1", " 1", "18446744073709551616", "x"})
    EXPECT_EQ(failureOf([&] { length(bad); }), "malformed response headers from " + kUrl) << bad;
}

TEST(WinHttpFailureMessage, MapsTimeoutsAndCertificateFailures) {
  // The mapped text always comes first, whatever explanation follows.
  struct Case {
    unsigned long code;
    std::string context;
    std::string mapped;
  } cases[] = {
      {12002, "request for u failed", "connection timed out: request for u failed"},
      {12038, "request for u failed", "certificate verification failed: request for u failed"},
      {12045, "request for u failed", "certificate verification failed: request for u failed"},
      {12175, "request for u failed", "certificate verification failed: request for u failed"},
      {12029, "cannot connect to localhost", "cannot connect to localhost: WinHTTP error 12029"},
      {12007, "request for u failed", "request for u failed: WinHTTP error 12007"},
      {4711, "download of u failed", "download of u failed: WinHTTP error 4711"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 tests for a prefix. Without system words an explanation may follow, so
    // the start alone is fixed; with them the whole text is.
    EXPECT_EQ(winHttpFailureMessage(c.code, c.context, "").rfind(c.mapped, 0), 0u) << c.code;
    EXPECT_EQ(winHttpFailureMessage(c.code, c.context, "The system's words"), c.mapped + " (The system's words)");
  }
}

TEST(WinHttpFailureMessage, CommonCodesAreExplainedWithoutTheSystemsWords) {
  struct Case {
    unsigned long code;
    const char* says;  // a word the explanation must hold
  } cases[] = {
      {12029, "connect"}, {12007, "name not found"}, {12002, "in time"},
      {12045, "not trusted"}, {12175, "not trusted"}, {12038, "another name"},
      {12030, "broken"}, {10054, "reset"}, {12152, "not valid HTTP"},
  };
  for (const Case& c : cases) {
    const std::string mapped = winHttpFailureMessage(c.code, "request for u failed", "The system's words");
    // Cuts the 21 characters of the system's words and their brackets off the end, leaving the
    // part both texts share.
    const std::string bare = mapped.substr(0, mapped.size() - std::string(" (The system's words)").size());
    const std::string explained = winHttpFailureMessage(c.code, "request for u failed", "");
    EXPECT_EQ(explained, bare + " (" + std::string(winHttpErrorPhrase(c.code)) + ")");
    EXPECT_NE(explained.find(c.says), std::string::npos) << explained;
  }
  // A code nobody has words for is left as it was.
  EXPECT_EQ(winHttpFailureMessage(4711, "request for u failed", ""), "request for u failed: WinHTTP error 4711");
}

class HttpGetTest : public ::testing::Test {
 protected:
  std::string body_ = "0123456789abcdefghij";
  // Must stay declared before session_, whose initializer calls it. Members are destroyed in
  // reverse, so the session goes before its server.
  FakeHttpServer server_;
  std::unique_ptr<HttpSession> session_ = server_.makeSession();
  CancelToken cancel_;
};

TEST_F(HttpGetTest, RangeRequestAnsweredInFullStartsTheSinkOver) {
  FakeResponse whole;
  whole.body = body_;
  // The server sends the whole 20 bytes instead of the 15 asked for. begin then reports 0, which
  // tells a sink already holding the first 5 bytes to start over; adding to them would repeat
  // those bytes.
  whole.ignoreRange = true;
  server_.script(kUrl, {whole});
  RecordingSink sink;
  session_->get(kUrl, ByteRange{5, std::nullopt}, sink, cancel_);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.start, 0u);
  EXPECT_EQ(sink.length, body_.size());
  EXPECT_EQ(sink.body, body_);
}

TEST_F(HttpGetTest, RangeRequestAnsweredPartially) {
  server_.serve(kUrl, body_);
  RecordingSink sink;
  session_->get(kUrl, ByteRange{5, std::nullopt}, sink, cancel_);
  EXPECT_EQ(sink.start, 5u);
  // The declared length is that of this answer, 15 bytes, not of the object.
  EXPECT_EQ(sink.length, body_.size() - 5);
  EXPECT_EQ(sink.body, body_.substr(5));
}

TEST_F(HttpGetTest, BodyShorterThanDeclaredIsTruncated) {
  FakeResponse cut;
  cut.body = body_.substr(0, 10);
  // Ten bytes are declared and five arrive. Those five reach the sink before the failure, so a
  // sink can hold a valid beginning when get throws.
  cut.closeAfter = 5;
  server_.script(kUrl, {cut});
  RecordingSink sink;
  EXPECT_EQ(failureOf([&] { session_->get(kUrl, ByteRange{0, std::nullopt}, sink, cancel_); }), "download of " + kUrl + " was truncated");
  EXPECT_EQ(sink.body, "01234");
}

TEST_F(HttpGetTest, BodyWithoutDeclaredLengthEndsWhereItEnds) {
  FakeResponse open;
  open.body = body_;
  open.omitContentLength = true;
  // With no declared length, an end after 7 of 20 bytes looks like a normal one. get succeeds, so
  // a caller that knows the expected size has to compare it.
  open.closeAfter = 7;
  server_.script(kUrl, {open});
  RecordingSink sink;
  session_->get(kUrl, ByteRange{0, std::nullopt}, sink, cancel_);
  EXPECT_EQ(sink.length, std::nullopt);
  EXPECT_EQ(sink.body, body_.substr(0, 7));
}

TEST_F(HttpGetTest, CancelWhileStreamingStopsBeforeTheNextBlock) {
  FakeResponse slow;
  slow.body = body_;
  slow.blockSize = 4;
  server_.script(kUrl, {slow});
  RecordingSink sink;
  // Cancels during the first block of 4. The token is looked at again before the next block, so 4
  // of the 20 bytes are served.
  sink.onWrite = [&] { cancel_.cancel(); };
  EXPECT_THROW(session_->get(kUrl, ByteRange{0, std::nullopt}, sink, cancel_), Cancelled);
  EXPECT_EQ(sink.body, "0123");
  EXPECT_EQ(server_.bytesServed(), 4u);
}

TEST_F(HttpGetTest, TextLimitIsInclusive) {
  server_.serve(kUrl, "0123456789");
  EXPECT_EQ(httpGetText(*session_, kUrl, 10, cancel_), "0123456789");
}

TEST_F(HttpGetTest, TextOverLimitFailsAtTheEleventhByte) {
  FakeResponse undeclared;
  // Sixteen bytes of undeclared length, sent one at a time: the excess shows by counting, and the
  // 11th byte ends the transfer.
  undeclared.body = "0123456789A-more";
  undeclared.omitContentLength = true;
  undeclared.blockSize = 1;
  server_.script(kUrl, {undeclared});
  EXPECT_EQ(failureOf([&] { httpGetText(*session_, kUrl, 10, cancel_); }), kUrl + " is larger than expected");
  EXPECT_EQ(server_.bytesServed(), 11u);
}

TEST_F(HttpGetTest, TextDeclaredOverLimitFailsBeforeAnyByte) {
  // Here the length, 11, is declared, so the failure needs no byte of the body.
  server_.serve(kUrl, "0123456789A");
  EXPECT_EQ(failureOf([&] { httpGetText(*session_, kUrl, 10, cancel_); }), kUrl + " is larger than expected");
  EXPECT_EQ(server_.bytesServed(), 0u);
}

TEST_F(HttpGetTest, StatusFailureCarriesTheCode) {
  try {
    // Nothing is served at this address, which the fake server answers with 404.
    httpGetText(*session_, kUrl, 100, cancel_);
    ADD_FAILURE();
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.statusCode, 404);
    EXPECT_EQ(std::string(error.what()), "HTTP 404 for " + kUrl);
  }
}

}  // namespace
}  // namespace ulvenor::boot

// A scripted stand-in for the HTTPS server. Sessions made by one FakeHttpServer
// share its script and counters, so a downloader's workers can all use it. The
// response head is interpreted by the same code that the real session uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/http_session.h"

namespace ulvenor::boot::testing {

struct FakeResponse {
  // 200 answers a range request with 206 and the range of the body (416 when
  // it starts beyond its end) unless ignoreRange is set; other statuses are
  // sent as they are.
  int status = 200;
  std::string body;
  bool ignoreRange = false;
  // Header overrides; by default Content-Range and Content-Length describe what is sent.
  std::optional<std::string> contentRange;
  std::optional<std::string> contentLength;
  bool omitContentLength = false;
  // The connection ends quietly after this many body bytes.
  std::optional<std::size_t> closeAfter;
  // Reading fails with a network error after this many body bytes.
  std::optional<std::size_t> failAfter;
  std::size_t blockSize = 65536;
  std::chrono::milliseconds delay{0};       // before the response head
  std::chrono::milliseconds blockDelay{0};  // before each body block
};

struct FakeRequest {
  std::string url;
  std::uint64_t offset;
  std::optional<std::uint64_t> length;  // absent: to the end
};

class FakeHttpServer {
 public:
  // Responses for url in order; the last one repeats for later requests.
  // URLs without a script answer 404.
  void script(const std::string& url, std::vector<FakeResponse> responses);
  // A 200 with body for url, on every request.
  void serve(const std::string& url, std::string body);

  std::unique_ptr<HttpSession> makeSession();

  std::vector<FakeRequest> requests() const;
  std::size_t requestCount(const std::string& url) const;
  std::uint64_t bytesServed() const { return bytesServed_.load(); }
  int sessionsMade() const { return sessionsMade_.load(); }

 private:
  friend class FakeHttpSession;
  FakeResponse next(const std::string& url, const ByteRange& range);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<FakeResponse>> scripts_;
  std::vector<FakeRequest> requests_;
  std::atomic<std::uint64_t> bytesServed_{0};
  std::atomic<int> sessionsMade_{0};
};

}  // namespace ulvenor::boot::testing

/*
 * Plays the HTTPS server from memory. A session's get() takes the next scripted response from the
 * server, which records the request; answer() turns it into a head and the bytes to send, and a
 * reader hands those out block by block to deliverResponse. Sessions hold a reference to their
 * server, so it must outlive them. One mutex guards the script and the request list, while the
 * counters are atomic.
 */
#include "tests/unit/transfer_test_http_session.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "transfer/http_response.h"

namespace ulvenor::boot::testing {

namespace {

// What the server puts on the wire for a request from offset.
struct Answer {
  ResponseHead head;
  std::string body;
};

Answer answer(const FakeResponse& response, const ByteRange& range) {
  Answer result;
  result.head.status = response.status;
  result.body = response.body;
  const std::uint64_t offset = range.offset;
  if (response.status == 200 && (offset > 0 || range.length) && !response.ignoreRange) {
    std::uint64_t size = response.body.size();
    if (offset >= size) {
      result.head.status = 416;
      result.body.clear();
    } else {
      // For a 10-byte body, offset 4 and length 3 give last = min(10, 7) - 1 = 6, so 3 bytes go
      // out as "bytes 4-6/10". A length past the end is cut: 20 gives last = 9 and 6 bytes.
      const std::uint64_t last = range.length ? std::min(size, offset + *range.length) - 1 : size - 1;
      result.head.status = 206;
      result.body = response.body.substr(offset, last + 1 - offset);
      result.head.contentRange =
          "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
  }
  // Counts the whole part before closeAfter or failAfter cuts it short, so fewer bytes can arrive
  // than were announced.
  if (!response.omitContentLength) result.head.contentLength = std::to_string(result.body.size());
  if (response.contentRange) result.head.contentRange = response.contentRange;
  if (response.contentLength) result.head.contentLength = response.contentLength;
  return result;
}

}  // namespace

class FakeHttpSession final : public HttpSession {
 public:
  explicit FakeHttpSession(FakeHttpServer& server) : server_(server) {}

  void get(const std::string& url, const ByteRange& range, HttpSink& sink, const CancelToken& cancel) override {
    if (url.rfind("https://", 0) != 0) throw NetworkError("refusing non-https URL " + url);
    FakeResponse response = server_.next(url, range);
    std::this_thread::sleep_for(response.delay);
    Answer sent = answer(response, range);
    std::size_t position = 0;
    std::size_t end = std::min(sent.body.size(), response.closeAfter.value_or(sent.body.size()));
    BodyReader read = [&](char* buffer, std::size_t capacity) -> std::size_t {
      if (response.failAfter && position >= *response.failAfter)
        throw NetworkError("download of " + url + " failed: WinHTTP error 12030");
      std::this_thread::sleep_for(response.blockDelay);
      // Gives 0 once position reaches end, which ends the body without an error.
      std::size_t count = std::min({capacity, response.blockSize, end - position});
      // Cuts the block so that exactly failAfter bytes arrive before the error: with blocks of 100
      // and failAfter 250, reads give 100, 100 and 50, and the next one throws. The check above
      // keeps the subtraction from wrapping.
      if (response.failAfter) count = std::min(count, *response.failAfter - position);
      std::memcpy(buffer, sent.body.data() + position, count);
      position += count;
      server_.bytesServed_.fetch_add(count);
      return count;
    };
    deliverResponse(sent.head, range.offset, url, read, sink, cancel);
  }

 private:
  FakeHttpServer& server_;
};

void FakeHttpServer::script(const std::string& url, std::vector<FakeResponse> responses) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for url; requests already recorded stay.
  scripts_[url] = std::deque<FakeResponse>(responses.begin(), responses.end());
}

void FakeHttpServer::serve(const std::string& url, std::string body) {
  FakeResponse response;
  response.body = std::move(body);
  script(url, {response});
}

std::unique_ptr<HttpSession> FakeHttpServer::makeSession() {
  sessionsMade_.fetch_add(1);
  return std::make_unique<FakeHttpSession>(*this);
}

FakeResponse FakeHttpServer::next(const std::string& url, const ByteRange& range) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so requests answered with 404 count too.
  requests_.push_back({url, range.offset, range.length});
  auto found = scripts_.find(url);
  if (found == scripts_.end() || found->second.empty()) {
    FakeResponse missing;
    missing.status = 404;
    return missing;
  }
  FakeResponse response = found->second.front();
  if (found->second.size() > 1) found->second.pop_front();
  return response;
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest& r) { return r.url == url; }));
}

}  // namespace ulvenor::boot::testing

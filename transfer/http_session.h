// Every byte taken from the network arrives through an HttpSession: an HTTPS
// GET, optionally from a byte offset on, streamed into a caller's sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel_token.h"
#include "transfer/transfer_pace.h"

namespace ulvenor::boot {

// The bytes of a resource a GET asks for: from `offset` to its end, or
// `length` bytes from there (at least one).
struct ByteRange {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// Receives one response body. Either call may throw; the exception leaves get unchanged.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // Once per successful request, before any data: where in the resource the
  // body starts, and the declared body length when the server sent one.
  virtual void begin(std::uint64_t offset, std::optional<std::uint64_t> length) = 0;
  // Each block of the body in order, 1 to 65,536 bytes.
  virtual void write(const char* data, std::size_t size) = 0;
};

// Used by one thread at a time; parallel fetches give each thread its own.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Fetches range of an https URL ({0}: the whole resource) into sink. A
  // server may answer with the whole resource instead (sink.begin hears
  // offset 0). Throws NetworkError, HttpStatusError, Cancelled or whatever
  // the sink throws.
  virtual void get(const std::string& url, const ByteRange& range, HttpSink& sink, const CancelToken& cancel) = 0;
};

// The system's HTTPS client; throws NetworkError when it cannot be started.
std::unique_ptr<HttpSession> makeHttpSession();

// The whole body of url, refused with "<url> is larger than expected" beyond
// limit bytes and with a NetworkError once kDocumentDeadline has passed.
std::string httpGetText(HttpSession& session, const std::string& url, std::uint64_t limit,
                        const CancelToken& cancel, const TransferClock& clock = steadyNow);

}  // namespace ulvenor::boot

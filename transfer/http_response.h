// The transport-independent half of a GET: the request headers, the reading of
// the response head, and the streaming of the body into a sink. Kept apart from
// the WinHTTP calls so the same rules serve every transport and can be tested
// without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/http_session.h"

namespace ulvenor::boot {

inline constexpr std::size_t kHttpBlockSize = 65536;

// The response head as the transport saw it; absent headers stay empty.
struct ResponseHead {
  int status = 0;
  std::optional<std::string> contentRange;
  std::optional<std::string> contentLength;
};

// Reads up to capacity body bytes into buffer; 0 at the end of the body.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// "Accept-Encoding: identity\r\n", plus "Range: bytes=<offset>-\r\n" above
// offset 0, or "Range: bytes=<offset>-<last>\r\n" for a range of some length.
std::string requestHeaders(const ByteRange& range);

// Where the body of a 200 or 206 answer to a request from offset starts;
// HttpStatusError for any other status.
std::uint64_t bodyStart(const ResponseHead& head, std::uint64_t offset, const std::string& url);

// The declared body length, absent when Content-Length is missing or empty.
std::optional<std::uint64_t> declaredLength(const ResponseHead& head, const std::string& url);

// Everything after the response head: checks cancel, interprets the head,
// calls sink.begin, then pumps blocks from read into sink.write until the body
// ends, refusing a body shorter than its declared length.
void deliverResponse(const ResponseHead& head, std::uint64_t offset, const std::string& url,
                     const BodyReader& read, HttpSink& sink, const CancelToken& cancel);

// The message for a failed WinHTTP call with the thread's last error code,
// followed by what the code means in parentheses: systemText (the system's own
// words) when there is one, else a phrase for the common codes; nothing is
// added for a code neither knows.
std::string winHttpFailureMessage(unsigned long code, const std::string& context, std::string_view systemText);

// A phrase for the common WinHTTP and socket error codes; "" for any other.
std::string_view winHttpErrorPhrase(unsigned long code);

}  // namespace ulvenor::boot

/*
 * Decides from status and headers where a response body belongs, then streams it block by block
 * into the sink. deliverResponse drives this: bodyStart and declaredLength judge the head first,
 * so a bad status or malformed header throws before the sink hears anything. requestHeaders
 * produces the matching request side, and the WinHTTP helpers turn error codes into text.
 */
#include "transfer/http_response.h"

#include <vector>

#include "base/error.h"

namespace ulvenor::boot {

namespace {

// Parses the leading decimal digits of text; empty when there are none or
// the number does not fit in 64 bits. `used` receives the digit count.
std::optional<std::uint64_t> leadingDecimal(std::string_view text, std::size_t& used) {
  std::uint64_t value = 0;
  used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
    unsigned digit = static_cast<unsigned>(text[used] - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a digit 5
    // still fits, giving exactly UINT64_MAX, while for a digit 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++used;
  }
  if (used == 0) return std::nullopt;
  return value;
}

}  // namespace

std::string requestHeaders(const ByteRange& range) {
  std::string headers = "Accept-Encoding: identity\r\n";
  // The last position in a Range header is inclusive, hence the - 1: offset 100 with length 50
  // asks for bytes=100-149. A length of 0 must not get here, because at offset 0 the subtraction
  // would wrap.
  if (range.length) {
    headers += "Range: bytes=" + std::to_string(range.offset) + "-" +
               std::to_string(range.offset + *range.length - 1) + "\r\n";
  } else if (range.offset > 0) {
    headers += "Range: bytes=" + std::to_string(range.offset) + "-\r\n";
  }
  return headers;
}

std::uint64_t bodyStart(const ResponseHead& head, std::uint64_t offset, const std::string& url) {
  // A 200 carries the whole resource even when a range was asked for, so the body starts at 0
  // whatever the offset. The caller has to go by this result, not by what it requested.
  if (head.status == 200) return 0;
  if (head.status != 206) throw HttpStatusError(head.status, url);
  const std::string wrongRange = "server returned the wrong byte range for " + url;
  if (!head.contentRange || head.contentRange->size() < 6 || head.contentRange->compare(0, 6, "bytes ") != 0)
    throw NetworkError(wrongRange);
  std::size_t used = 0;
  // Only the first position is compared: for "bytes 100-149/1000" the parse stops at the dash with
  // 100, and the end and total are not looked at.
  auto start = leadingDecimal(std::string_view(*head.contentRange).substr(6), used);
  if (!start) throw NetworkError("malformed response headers from " + url);
  if (*start != offset) throw NetworkError(wrongRange);
  return offset;
}

std::optional<std::uint64_t> declaredLength(const ResponseHead& head, const std::string& url) {
  if (!head.contentLength || head.contentLength->empty()) return std::nullopt;
  std::size_t used = 0;
  auto length = leadingDecimal(*head.contentLength, used);
  // Unlike in bodyStart, the digits must fill the whole value, so "512, 512" or a trailing space
  // is malformed rather than read as 512.
  if (!length || used != head.contentLength->size())
    throw NetworkError("malformed response headers from " + url);
  return length;
}

void deliverResponse(const ResponseHead& head, std::uint64_t offset, const std::string& url,
                     const BodyReader& read, HttpSink& sink, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  std::uint64_t start = bodyStart(head, offset, url);
  std::optional<std::uint64_t> length = declaredLength(head, url);
  sink.begin(start, length);
  std::vector<char> block(kHttpBlockSize);
  std::uint64_t received = 0;
  for (;;) {
    // Checked before each read, so a cancel takes effect between blocks; one that arrives during a
    // read is noticed after that block has reached the sink.
    cancel.throwIfCancelled();
    std::size_t count = read(block.data(), block.size());
    if (count == 0) break;
    sink.write(block.data(), count);
    received += count;
  }
  // Without a declared length there is nothing to compare, and the end of the body counts as
  // complete. By now the sink already holds the data, so its owner must treat this exception as a
  // failed transfer.
  if (length && received != *length) throw NetworkError("download of " + url + " was truncated");
}

std::string winHttpFailureMessage(unsigned long code, const std::string& context, std::string_view systemText) {
  std::string message;
  switch (code) {
    case 12002:  // ERROR_WINHTTP_TIMEOUT
      message = "connection timed out: " + context;
      break;
    case 12038:  // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12045:  // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12175:  // ERROR_WINHTTP_SECURE_FAILURE
      message = "certificate verification failed: " + context;
      break;
    default:
      message = context + ": WinHTTP error " + std::to_string(code);
  }
  // Scripts match the text above; the explanation only ever follows it.
  std::string_view explanation = systemText.empty() ? winHttpErrorPhrase(code) : systemText;
  if (!explanation.empty()) message += " (" + std::string(explanation) + ")";
  return message;
}

// The views point at string literals and so stay valid after the call. An unknown code yields an
// empty view, which makes winHttpFailureMessage leave out the parentheses.
std::string_view winHttpErrorPhrase(unsigned long code) {
  switch (code) {
    case 12002: return "the server did not answer in time";            // ERROR_WINHTTP_TIMEOUT
    case 12005: return "the address is not a valid URL";               // ERROR_WINHTTP_INVALID_URL
    case 12007: return "server name not found";                        // ERROR_WINHTTP_NAME_NOT_RESOLVED
    case 12017: return "the request was cancelled";                    // ERROR_WINHTTP_OPERATION_CANCELLED
    case 12029: return "cannot connect to the server";                 // ERROR_WINHTTP_CANNOT_CONNECT
    case 12030: return "the connection to the server was broken";      // ERROR_WINHTTP_CONNECTION_ERROR
    case 12037: return "the server's certificate has expired";         // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    case 12038: return "the server's certificate is for another name"; // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12045: return "the server's certificate is not trusted";      // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12152: return "the server's answer is not valid HTTP";        // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
    case 12157: return "no secure connection could be set up";         // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
    case 12169: return "the server's certificate is not valid";        // ERROR_WINHTTP_SECURE_INVALID_CERT
    case 12175: return "the server's certificate is not trusted";      // ERROR_WINHTTP_SECURE_FAILURE
    case 10054: return "the server reset the connection";              // WSAECONNRESET
    case 10060: return "the server did not answer in time";            // WSAETIMEDOUT
    case 10061: return "the server refused the connection";            // WSAECONNREFUSED
    default: return {};
  }
}

}  // namespace ulvenor::boot

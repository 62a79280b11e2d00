// The response head and body handling of a GET, as any transport feeds it: a
// status, Content-Range and Content-Length texts, an offset, and a body read in
// pieces of any size, with a cancellation somewhere along the way. Checks what
// the downloader and the document fetches rely on.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>

#include "fuzz/fuzz_support.h"
#include "transfer/http_response.h"
#include "transfer/http_session.h"

using namespace ulvenor::boot;

namespace {

const std::string kUrl = "https://localhost/objects/x";

// One fuzzed response, built once and only read afterwards. Each check makes its own PieceReader
// over it, so all start from the first piece.
struct Response {
  ResponseHead head;
  std::uint64_t offset = 0;
  std::vector<std::string> pieces;  // the body as the transport hands it over
  std::size_t cancelAfter = 0;      // reads before the token is set; 0: never
};

// Gives an absent header, a range start with a random tail, a plain number or free text. Both
// headers draw from the same four forms, so each also receives text shaped for the other.
std::optional<std::string> headerText(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::nullopt;
    case 1:
      return "bytes " + std::to_string(input.ConsumeIntegral<std::uint64_t>() % 100000) + "-" +
             input.ConsumeRandomLengthString(24);
    case 2:
      return std::to_string(input.ConsumeIntegral<std::uint64_t>() % 200000);
    default:
      return input.ConsumeRandomLengthString(40);
  }
}

Response readResponse(FuzzedDataProvider& input) {
  constexpr std::array<int, 7> kStatuses = {200, 206, 204, 301, 404, 416, 500};
  Response response;
  response.head.status = input.ConsumeBool() ? input.PickValueInArray(kStatuses) : input.ConsumeIntegral<int>();
  response.head.contentRange = headerText(input);
  response.head.contentLength = headerText(input);
  // The narrow range covers the start positions headerText writes, so a 206 can match its offset;
  // the other branch reaches values up to the 64-bit maximum.
  response.offset = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 100000)
                                        : input.ConsumeIntegral<std::uint64_t>();
  response.cancelAfter = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  while (input.remaining_bytes() > 0) {
    // Pieces may exceed one block, which makes the reader split them. Taking the size can use up
    // the last input bytes and leave an empty final piece; its read returns 0, which is also what
    // the end of the body gives.
    const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(1, 2 * kHttpBlockSize);
    response.pieces.push_back(input.ConsumeBytesAsString(size));
  }
  return response;
}

bool allDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string withoutLeadingZeros(const std::string& digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // Text of zeros alone has no other digit to start from and becomes "0", as std::to_string writes
  // it; "007" becomes "7".
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Hands out the pieces, never more than the reader asks for.
class PieceReader {
 public:
  PieceReader(const Response& response, CancelToken& cancel) : response_(response), cancel_(cancel) {}

  std::size_t read(char* buffer, std::size_t capacity) {
    fuzz::check(capacity > 0, "read with room");
    // Counting starts at 1, so a cancelAfter of 0 never matches. The read that sets the token
    // still hands out its bytes, so cancellation arrives together with data.
    if (++reads_ == response_.cancelAfter) cancel_.cancel();
    if (piece_ == response_.pieces.size()) return 0;
    const std::string& piece = response_.pieces[piece_];
    // A piece larger than the buffer is spread over several reads: 10 bytes with a capacity of 4
    // come out as 4, 4 and 2. A read never joins two pieces, so short reads occur in the middle of
    // the body too.
    const std::size_t count = std::min(capacity, piece.size() - used_);
    std::copy_n(piece.data() + used_, count, buffer);
    used_ += count;
    if (used_ == piece.size()) {
      ++piece_;
      used_ = 0;
    }
    return count;
  }

 private:
  // Held by reference: the response and the token must outlive the reader.
  const Response& response_;
  CancelToken& cancel_;
  std::size_t reads_ = 0;
  std::size_t piece_ = 0;
  std::size_t used_ = 0;
};

// Checks the order and size of the calls as they arrive and keeps what they carried, so that
// checkDelivery can compare the body even after delivery ended in an exception.
class RecordingSink final : public HttpSink {
 public:
  void begin(std::uint64_t offset, std::optional<std::uint64_t> length) override {
    fuzz::check(!begun, "begin once");
    begun = true;
    start = offset;
    declared = length;
  }
  void write(const char* data, std::size_t size) override {
    fuzz::check(begun, "begin before write");
    fuzz::check(size >= 1 && size <= kHttpBlockSize, "block size");
    body.append(data, size);
  }

  bool begun = false;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> declared;
  std::string body;
};

// Checks the two head functions apart from any body. Each must either return a value that agrees
// with the headers or throw for a reason the headers show.
void checkHead(const Response& response) {
  const ResponseHead& head = response.head;
  try {
    const auto length = declaredLength(head, kUrl);
    if (length) {
      fuzz::check(allDigits(*head.contentLength), "declared length is digits");
      // Compares as text, so a value that overflowed while being parsed would show: "0042" must
      // give 42.
      fuzz::check(std::to_string(*length) == withoutLeadingZeros(*head.contentLength), "declared length value");
    } else {
      fuzz::check(!head.contentLength || head.contentLength->empty(), "absent length");
    }
  } catch (const NetworkError&) {
    fuzz::check(head.contentLength && !head.contentLength->empty(), "refused length was sent");
  }
  try {
    const std::uint64_t start = bodyStart(head, response.offset, kUrl);
    fuzz::check(head.status == 200 || head.status == 206, "body status");
    // A 200 carries the whole document, so its body starts at 0 whatever offset was asked for; a
    // 206 must start at the offset itself.
    fuzz::check(start == (head.status == 200 ? 0 : response.offset), "body start");
    if (head.status == 206) {
      // Reading the header here relies on bodyStart having thrown for a 206 without Content-Range.
      fuzz::check(head.contentRange->rfind("bytes " + std::to_string(response.offset), 0) == 0,
                  "range starts at the offset");
    }
  } catch (const HttpStatusError& error) {
    fuzz::check(head.status != 200 && head.status != 206 && error.statusCode == head.status, "status error");
  } catch (const NetworkError&) {
    fuzz::check(head.status == 206, "range error only for 206");
  }
}

// The reader and deliverResponse share one token, so a read can cancel the delivery it is part of.
// Each way out has its own condition: complete, cancelled or refused.
void checkDelivery(const Response& response) {
  CancelToken cancel;
  PieceReader reader(response, cancel);
  RecordingSink sink;
  std::string whole;
  for (const std::string& piece : response.pieces) whole += piece;
  try {
    deliverResponse(response.head, response.offset, kUrl,
                    [&](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); }, sink, cancel);
    fuzz::check(sink.begun && sink.body == whole, "whole body delivered in order");
    fuzz::check(!sink.declared || *sink.declared == whole.size(), "declared length met");
  } catch (const Cancelled&) {
    fuzz::check(cancel.isCancelled(), "cancelled only on request");
  } catch (const NetworkError&) {
    // The refusal may come before the first write; the body is then empty and compares equal to
    // zero characters. Otherwise what was written must match the start of the pieces joined
    // together.
    fuzz::check(whole.compare(0, sink.body.size(), sink.body) == 0, "delivered bytes are a prefix");
  }
}

// A document fetch through a session that answers with the fuzzed response.
class FuzzedSession final : public HttpSession {
 public:
  explicit FuzzedSession(const Response& response) : response_(response) {}
  void get(const std::string& url, const ByteRange&, HttpSink& sink, const CancelToken& cancel) override {
    // The reader cancels a token of its own, so cancelAfter has no effect on a document fetch;
    // deliverResponse watches the caller's token, which stays unset here.
    CancelToken readerCancel;
    PieceReader reader(response_, readerCancel);
    // The offset is 0 whatever the response holds, and the requested range is ignored.
    deliverResponse(response_.head, 0, url,
                    [&](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); }, sink, cancel);
  }

 private:
  const Response& response_;
};

void checkDocumentFetch(const Response& response, std::uint64_t limit) {
  FuzzedSession session(response);
  CancelToken cancel;
  fuzz::expectOnlyErrors([&] {
    const std::string text = httpGetText(session, kUrl, limit, cancel);
    fuzz::check(text.size() <= limit, "document within its limit");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Taken before readResponse, which consumes all the remaining input. With a limit of up to three
  // blocks, bodies can fall on either side of it.
  const std::uint64_t limit = input.ConsumeIntegralInRange<std::uint64_t>(0, 3 * kHttpBlockSize);
  const Response response = readResponse(input);
  checkHead(response);
  checkDelivery(response);
  checkDocumentFetch(response, limit);
  return 0;
}

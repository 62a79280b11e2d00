/*
 * Collects a response body in memory under a size limit and a deadline, both enforced inside the
 * sink: TextSink throws from begin or write, and the exception ends the session's get.
 */
#include "transfer/http_session.h"

#include "base/error.h"

namespace ulvenor::boot {

namespace {

class TextSink final : public HttpSink {
 public:
  TextSink(std::uint64_t limit, const std::string& url, const TransferClock& clock)
      : limit_(limit), url_(url), deadline_(url, clock) {}

  void begin(std::uint64_t, std::optional<std::uint64_t> length) override {
    deadline_.check();
    // An oversized declared length is refused before any body is stored.
    if (length && *length > limit_) throw tooLarge();
  }
  void write(const char* data, std::size_t size) override {
    deadline_.check();
    // body_ never exceeds limit_, so the subtraction cannot wrap: with limit 10 and 8 bytes held,
    // a block of 3 is refused.
    if (size > limit_ - body_.size()) throw tooLarge();
    body_.append(data, size);
  }
  std::string take() { return std::move(body_); }

 private:
  NetworkError tooLarge() const { return NetworkError(url_ + " is larger than expected"); }

  std::string body_;
  std::uint64_t limit_;
  const std::string& url_;
  DocumentDeadline deadline_;
};

}  // namespace

std::string httpGetText(HttpSession& session, const std::string& url, std::uint64_t limit,
                        const CancelToken& cancel, const TransferClock& clock) {
  TextSink sink(limit, url, clock);
  session.get(url, ByteRange{}, sink, cancel);
  return sink.take();
}

}  // namespace ulvenor::boot

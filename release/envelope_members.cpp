/*
 * Reads the top level of an envelope's JSON without building a tree of the rest. The parser calls
 * MemberReader for each token: key() remembers a member's name, a string at depth 1 is stored
 * under it, and anything nested deeper is passed over while open() and close() keep count. A
 * callback that returns false stops the parse, and fail() has then stored the reason.
 * readEnvelopeMembers throws that reason as an Error or returns the members.
 */
#include "release/envelope_members.h"

#include <optional>

#include "base/error.h"
#include "base/untrusted_text.h"

namespace ulvenor::boot {

namespace {

// The parser's message quotes the token it stopped at; that token is the
// sender's text and may be long or hold anything.
std::string printableParserMessage(std::string message, const std::string& lastToken) {
  constexpr std::string_view kLastRead = "last read: '";
  const std::size_t at = message.find(kLastRead);
  // The token is replaced only where it directly follows the marker; otherwise the message goes on
  // unaltered to the loop below.
  if (at != std::string::npos && message.compare(at + kLastRead.size(), lastToken.size(), lastToken) == 0) {
    message.replace(at + kLastRead.size(), lastToken.size(), printableExcerpt(lastToken));
  }
  std::string printable;
  for (std::size_t start = 0; start < message.size(); start += kMaxExcerptLength) {
    printable += printableExcerpt(std::string_view(message).substr(start, kMaxExcerptLength));
  }
  return printable;
}

class MemberReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (depth_ == 0) isObject_ = false;
    // Strings in a top-level array also land here, under an empty key; isObject_ is false then, so
    // these members are not handed out.
    if (depth_ == 1) members_[key_] = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    return open();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) isObject_ = false;
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (members_.contains(name)) return fail("member \"" + printableExcerpt(name) + "\" appears twice");
    // Tested before the insertion: exactly kMaxEnvelopeMembers names are accepted and the next one
    // fails.
    if (members_.size() == kMaxEnvelopeMembers) {
      return fail("more than " + std::to_string(kMaxEnvelopeMembers) + " members");
    }
    key_ = std::move(name);
    // The null entry also marks the name as seen, so a repeat is caught even when the first value
    // was a number or an object.
    members_[key_] = nullptr;  // until a string value arrives
    return true;
  }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& error) override {
    return fail(printableParserMessage(error.what(), lastToken));
  }

  const std::optional<std::string>& failure() const { return failure_; }
  bool isObject() const { return isObject_; }
  Json& members() { return members_; }

 private:
  bool scalar() {
    if (depth_ == 0) isObject_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool fail(std::string reason) {
    failure_ = std::move(reason);
    return false;
  }

  std::size_t depth_ = 0;
  bool isObject_ = false;
  std::string key_;
  Json members_ = Json::object();
  std::optional<std::string> failure_;
};

}  // namespace

Json readEnvelopeMembers(std::string_view text, std::string_view label) {
  MemberReader reader;
  Json::sax_parse(text.begin(), text.end(), &reader);
  // The failure is looked at first: in "{} x" the object has set isObject_ before the trailing
  // text fails.
  if (reader.failure()) throw Error(std::string(label) + " is malformed: " + *reader.failure());
  if (!reader.isObject()) throw Error(std::string(label) + " is not a JSON object");
  return std::move(reader.members());
}

}  // namespace ulvenor::boot

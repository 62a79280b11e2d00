// A signed envelope taken apart into what it carries, and put back together
// in the one text form the publishing tool writes. Encoded forms of a release
// document carry the parts rather than the envelope text: the payload as raw
// bytes compresses and patches well, its base64 does not (any change of
// length shifts every later base64 character).
#pragma once

#include <string>
#include <string_view>

namespace ulvenor::boot {

struct EnvelopeParts {
  std::string keyId;
  std::string signature;  // base64 text, as the envelope holds it
  std::string payload;    // the signed document bytes
};

// The envelope text for `parts`: "format" and "algorithm" of this build, the
// members in ascending name order, two-space indentation and a final line
// feed. Throws Error when keyId or signature holds a character outside
// printable ASCII, which no envelope of this form carries.
std::string envelopeText(const EnvelopeParts& parts);

// The parts of an envelope text, without checking its signature. Throws
// Error starting with `label` as verifyEnvelope does for a malformed
// envelope, an unknown format or algorithm, or payload base64 that does not
// decode.
EnvelopeParts envelopeParts(std::string_view text, std::string_view label);

// The parts as one byte string: keyId, a line feed, signature, a line feed,
// then the payload. packedParts and unpackParts are inverse; unpackParts
// throws Error "packed envelope is malformed" for bytes without the two line
// feeds.
std::string packedParts(const EnvelopeParts& parts);
EnvelopeParts unpackParts(std::string_view packed);

}  // namespace ulvenor::boot

/*
 * Converts between three shapes of a signed envelope: the JSON text, the EnvelopeParts fields and
 * a compact byte string. envelopeText and envelopeParts carry the payload as base64 in JSON, while
 * packedParts and unpackParts keep it as raw bytes behind two line feeds. No signature is checked
 * on any of these paths.
 */
#include "release/envelope_parts.h"

#include "base/base64.h"
#include "base/error.h"
#include "base/json_read.h"
#include "release/envelope.h"
#include "release/envelope_members.h"

namespace ulvenor::boot {

namespace {

bool isPrintableAscii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string envelopeText(const EnvelopeParts& parts) {
  // The serialiser rejects invalid UTF-8; these members never need more than ASCII.
  if (!isPrintableAscii(parts.keyId) || !isPrintableAscii(parts.signature)) {
    throw Error("envelope key id or signature holds unexpected characters");
  }
  Json envelope = Json::object();
  envelope["format"] = kEnvelopeFormat;
  envelope["algorithm"] = kEnvelopeAlgorithm;
  envelope["keyId"] = parts.keyId;
  envelope["payload"] = encodeBase64(parts.payload);
  envelope["signature"] = parts.signature;
  return envelope.dump(2) + "\n";
}

EnvelopeParts envelopeParts(std::string_view text, std::string_view label) {
  const std::string prefix(label);
  const Json envelope = readEnvelopeMembers(text, label);
  if (requireString(envelope, "format", label) != kEnvelopeFormat) {
    throw Error(prefix + " uses an unknown envelope format");
  }
  if (requireString(envelope, "algorithm", label) != kEnvelopeAlgorithm) {
    throw Error(prefix + " uses an unknown signature algorithm");
  }
  EnvelopeParts parts;
  parts.keyId = requireString(envelope, "keyId", label);
  parts.payload = decodeBase64(requireString(envelope, "payload", label), label);
  parts.signature = requireString(envelope, "signature", label);
  return parts;
}

// The split is reversible only while keyId and signature hold no line feed; the payload comes
// last, so it may hold any bytes.
std::string packedParts(const EnvelopeParts& parts) {
  std::string packed;
  packed.reserve(parts.keyId.size() + parts.signature.size() + parts.payload.size() + 2);
  packed.append(parts.keyId).append(1, '\n').append(parts.signature).append(1, '\n').append(parts.payload);
  return packed;
}

EnvelopeParts unpackParts(std::string_view packed) {
  const std::size_t keyEnd = packed.find('\n');
  // A missing first line feed is passed on as npos, since npos + 1 would wrap to 0 and search from
  // the start. For "k\ns\np\nq" the ends are 1 and 3, and the payload is "p\nq".
  const std::size_t signatureEnd = keyEnd == std::string_view::npos ? keyEnd : packed.find('\n', keyEnd + 1);
  if (signatureEnd == std::string_view::npos) throw Error("packed envelope is malformed");
  EnvelopeParts parts;
  parts.keyId = packed.substr(0, keyEnd);
  parts.signature = packed.substr(keyEnd + 1, signatureEnd - keyEnd - 1);
  parts.payload = packed.substr(signatureEnd + 1);
  return parts;
}

}  // namespace ulvenor::boot

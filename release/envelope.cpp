/*
 * Checks a signed envelope and hands back the document inside it. verifyEnvelope reads the
 * members, compares format and algorithm with this build's constants, finds the key by its id and
 * decodes payload and signature; checkSignature then verifies the signature over the decoded
 * payload, not its base64 text. A check that fails throws, so a caller holds payload bytes only
 * after the signature matched.
 */
#include "release/envelope.h"

#include <mbedtls/pk.h>

#include <array>

#include "base/base64.h"
#include "base/error.h"
#include "base/json_read.h"
#include "base/untrusted_text.h"
#include "build_settings.h"
#include "release/digest.h"
#include "release/envelope_members.h"

namespace ulvenor::boot {

namespace {

// Owns an mbedTLS key context, which must be initialised before parsing and freed on every path,
// the throwing ones included. Copies are barred because two owners would free the same key.
struct PublicKey {
  PublicKey() { mbedtls_pk_init(&value); }
  ~PublicKey() { mbedtls_pk_free(&value); }
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  mbedtls_pk_context value;
};

// For 0-9 and a-f only; digits sort before letters, so one comparison tells them apart.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The verifier wants the raw digest; the digest text is always lower-case hex.
std::array<unsigned char, 32> digestBytes(const std::string& hex) {
  std::array<unsigned char, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The text "a3" becomes 10 << 4 | 3 = 163.
    bytes[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
  }
  return bytes;
}

// The returned pointer stays valid because the key list is static and never changed.
const TrustedKey* findTrustedKey(std::string_view keyId) {
  for (const TrustedKey& key : trustedKeys()) {
    if (key.keyId == keyId) return &key;
  }
  return nullptr;
}

void checkSignature(const TrustedKey& key, const std::string& payload, const std::string& signature,
                    std::string_view label) {
  PublicKey publicKey;
  // The PEM parser recognises PEM only when the terminating NUL is part of the length.
  const auto* pem = reinterpret_cast<const unsigned char*>(key.publicKeyPem.c_str());
  // A key that parses may still be of another type, such as RSA, hence the second test.
  if (mbedtls_pk_parse_public_key(&publicKey.value, pem, key.publicKeyPem.size() + 1) != 0 ||
      !mbedtls_pk_can_do(&publicKey.value, MBEDTLS_PK_ECDSA)) {
    throw Error("trusted key " + key.keyId + " is unusable");
  }
  const std::array<unsigned char, 32> digest = digestBytes(sha256Hex(payload));
  if (mbedtls_pk_verify(&publicKey.value, MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                        reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) != 0) {
    throw Error(std::string(label) + " has an invalid signature");
  }
}

}  // namespace

const std::vector<TrustedKey>& trustedKeys() {
  static const std::vector<TrustedKey> keys = {{kReleaseKeyId, build::kReleasePublicKeyPem}};
  return keys;
}

std::string verifyEnvelope(std::string_view text, std::string_view label) {
  const std::string prefix(label);
  const Json envelope = readEnvelopeMembers(text, label);
  if (requireString(envelope, "format", label) != kEnvelopeFormat) {
    throw Error(prefix + " uses an unknown envelope format");
  }
  if (requireString(envelope, "algorithm", label) != kEnvelopeAlgorithm) {
    throw Error(prefix + " uses an unknown signature algorithm");
  }
  const std::string& keyId = requireString(envelope, "keyId", label);
  const TrustedKey* key = findTrustedKey(keyId);
  if (key == nullptr) throw Error(prefix + " is signed by unknown key \"" + printableExcerpt(keyId) + "\"");
  std::string payload = decodeBase64(requireString(envelope, "payload", label), label);
  const std::string signature = decodeBase64(requireString(envelope, "signature", label), label);
  checkSignature(*key, payload, signature, label);
  return payload;
}

}  // namespace ulvenor::boot

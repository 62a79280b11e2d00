/*
 * Signs a payload's SHA-256 digest with an ECDSA key and wraps the Base64 of the DER signature,
 * the key id and the unchanged payload into envelope text. The mbedtls contexts live in small
 * owning structs, so each error path can simply throw and still release them.
 */
#include "tools/publish/envelope_signer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include "base/base64.h"
#include "base/error.h"
#include "release/envelope_parts.h"

namespace ulvenor::boot {

namespace {

// Not copyable, because two copies would free the same key internals.
struct PkContext {
  PkContext() { mbedtls_pk_init(&value); }
  ~PkContext() { mbedtls_pk_free(&value); }
  PkContext(const PkContext&) = delete;
  PkContext& operator=(const PkContext&) = delete;
  mbedtls_pk_context value;
};

// A seeded random generator for ECDSA's per-signature secret and blinding.
struct RandomSource {
  // Only initialises; derSignature does the seeding, since that can fail. The destructor can
  // therefore run on an unseeded generator.
  RandomSource() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~RandomSource() {
    // The generator goes first because, once seeded, it refers to the entropy context as its
    // source.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

std::string derSignature(std::string_view payload, std::string_view privateKeyPem) {
  // The PEM parser recognises PEM only when the terminating NUL is part of the length.
  std::string keyText(privateKeyPem);
  PkContext key;
  // No password is passed, so an encrypted key fails to parse and gets the same error as a key
  // that cannot do ECDSA.
  if (mbedtls_pk_parse_key(&key.value, reinterpret_cast<const unsigned char*>(keyText.c_str()), keyText.size() + 1,
                           nullptr, 0) != 0 ||
      !mbedtls_pk_can_do(&key.value, MBEDTLS_PK_ECDSA)) {
    throw Error("release signing key is unusable");
  }

  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, 0);

  RandomSource random;
  static constexpr unsigned char kPersonalisation[] = "ulvenor-envelope-signer";
  // The size less one leaves the string's terminating NUL out of the personalisation data.
  if (mbedtls_ctr_drbg_seed(&random.drbg, mbedtls_entropy_func, &random.entropy, kPersonalisation,
                            sizeof kPersonalisation - 1) != 0) {
    throw Error("cannot seed the random generator for signing");
  }
  unsigned char signature[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  std::size_t length = 0;
  if (mbedtls_pk_sign(&key.value, MBEDTLS_MD_SHA256, digest, sizeof digest, signature, &length,
                      mbedtls_ctr_drbg_random, &random.drbg) != 0) {
    throw Error("cannot sign the release document");
  }
  // A DER signature varies in length, so only the length bytes that were written are returned, not
  // the whole buffer.
  return std::string(reinterpret_cast<const char*>(signature), length);
}

}  // namespace

std::string signEnvelope(std::string_view payload, std::string_view privateKeyPem, std::string_view keyId) {
  // Always the one form that installs rebuild from an encoded form's parts.
  return envelopeText({std::string(keyId), encodeBase64(derSignature(payload, privateKeyPem)), std::string(payload)});
}

}  // namespace ulvenor::boot

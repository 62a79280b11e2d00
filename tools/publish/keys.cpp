/*
 * Makes, stores and loads P-256 signing keys and checks signatures, using mbedTLS. Keys travel
 * between functions as PEM text, and each function parses that text into a PkContext of its own,
 * so no key state is shared between calls. Loading a private key derives its public half anew,
 * which also decides whether the file's permissions matter.
 */
#include "tools/publish/keys.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <array>
#include <system_error>

#include "base/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tools/publish/development_key.h"

namespace ulvenor::boot::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kPemBufferSize = 4096;
// The key's 91 DER bytes make 124 base64 characters, on lines of 64 and 60; with two newlines that
// is 126, plus 27 for the BEGIN line and 25 for the END line: 178.
constexpr std::size_t kPublicKeyPemLength = 178;

// Not copyable, because the context owns memory that two destructors would free twice.
class PkContext {
 public:
  PkContext() { mbedtls_pk_init(&context_); }
  ~PkContext() { mbedtls_pk_free(&context_); }
  PkContext(const PkContext&) = delete;
  PkContext& operator=(const PkContext&) = delete;
  mbedtls_pk_context* get() { return &context_; }

  bool isP256() {
    // The type test must come first: mbedtls_pk_ec may only be used on an elliptic curve key, and
    // a PEM file may well hold an RSA one.
    return mbedtls_pk_get_type(&context_) == MBEDTLS_PK_ECKEY &&
           mbedtls_pk_ec(context_)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
  }

 private:
  mbedtls_pk_context context_;
};

// The generator keeps a pointer to entropy_ for later reseeding, so the object must stay where it
// is, and the generator is freed before its source.
class RandomSource {
 public:
  RandomSource() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    static const char kPersonalisation[] = "ulvenor-publish keygen";
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                              reinterpret_cast<const unsigned char*>(kPersonalisation),
                              sizeof kPersonalisation - 1) != 0) {
      throw Error("cannot seed the random number generator");
    }
  }
  ~RandomSource() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;
  mbedtls_ctr_drbg_context* get() { return &drbg_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

std::string writePublicPem(PkContext& key) {
  std::array<unsigned char, kPemBufferSize> buffer{};
  if (mbedtls_pk_write_pubkey_pem(key.get(), buffer.data(), buffer.size()) != 0) {
    throw Error("cannot encode the public key");
  }
  // mbedTLS ends the PEM text with a zero byte, where this string stops.
  std::string pem(reinterpret_cast<const char*>(buffer.data()));
  if (pem.size() != kPublicKeyPemLength) throw Error("the public key has an unexpected PEM form");
  return pem;
}

std::string readKeyText(const fs::path& path, const char* what) {
  try {
    return readFile(path, 64 * 1024);
  } catch (const Error& error) {
    throw Error("cannot read the " + std::string(what) + " " + pathToUtf8(path) + ": " + error.what());
  }
}

}  // namespace

KeyPair generateKeyPair() {
  RandomSource random;
  PkContext key;
  // The order matters: the setup allocates the key structure that mbedtls_ecp_gen_key then fills.
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()), mbedtls_ctr_drbg_random,
                          random.get()) != 0) {
    throw Error("cannot generate a P-256 key");
  }
  std::array<unsigned char, kPemBufferSize> buffer{};
  if (mbedtls_pk_write_key_pem(key.get(), buffer.data(), buffer.size()) != 0) {
    throw Error("cannot encode the private key");
  }
  KeyPair pair{std::string(reinterpret_cast<const char*>(buffer.data())), writePublicPem(key)};
  // Wipes the working copy of the private key; the one in the returned pair is the caller's to
  // protect. An ordinary memset of a dying buffer could be optimised away.
  mbedtls_platform_zeroize(buffer.data(), buffer.size());
  return pair;
}

void writeKeyPair(const KeyPair& pair, const fs::path& name) {
  fs::path privatePath = name, publicPath = name;
  // Appends to the name instead of replacing an extension: "release.v2" becomes
  // "release.v2.key.pem".
  privatePath += ".key.pem";
  publicPath += ".pub.pem";
  std::error_code error;
  // Both paths are tested before either is written, so a leftover public file does not leave a new
  // private key without its partner. symlink_status makes a dangling link count as existing.
  for (const auto& path : {privatePath, publicPath}) {
    if (fs::exists(fs::symlink_status(path, error))) {
      throw Error(pathToUtf8(path) + " already exists; keys are never overwritten");
    }
  }
  writeOwnerOnlyFile(privatePath, pair.privateKeyPem);
  writePublicFile(publicPath, pair.publicKeyPem);
}

KeyPair readPrivateKey(const fs::path& path) {
  const bool exposed = isReadableByOthers(path);
  std::string text = readKeyText(path, "private key");
  PkContext key;
  // The PEM parser wants the terminating zero counted in the length, hence the + 1. No password is
  // given, so an encrypted key fails here.
  int result = mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char*>(text.c_str()),
                                    text.size() + 1, nullptr, 0);
  if (result != 0 || !key.isP256()) {
    mbedtls_platform_zeroize(text.data(), text.size());
    throw Error(pathToUtf8(path) + " is not an unencrypted P-256 private key in PEM form");
  }
  KeyPair pair{std::move(text), writePublicPem(key)};
  // The development key's private half is published with the sources, so who
  // can read a copy of it does not matter.
  if (exposed && !isDevelopmentKey(pair.publicKeyPem)) {
    mbedtls_platform_zeroize(pair.privateKeyPem.data(), pair.privateKeyPem.size());
    throw Error(pathToUtf8(path) + " can be read by other users; allow its owner only (chmod 600)");
  }
  return pair;
}

std::string readPublicKey(const fs::path& path) {
  std::string text = readKeyText(path, "public key");
  PkContext key;
  if (mbedtls_pk_parse_public_key(key.get(), reinterpret_cast<const unsigned char*>(text.c_str()),
                                  text.size() + 1) != 0 || !key.isP256()) {
    throw Error(pathToUtf8(path) + " is not a P-256 public key in PEM form");
  }
  // Returns the file's text as it was read, not encoded anew as readPrivateKey does for its public
  // half.
  return text;
}

bool signatureMatches(std::string_view publicKeyPem, std::string_view payload,
                      std::string_view signatureDer) {
  // A string_view need not end in a zero byte, which the PEM parser requires, so the key is
  // copied.
  std::string text(publicKeyPem);
  PkContext key;
  if (mbedtls_pk_parse_public_key(key.get(), reinterpret_cast<const unsigned char*>(text.c_str()),
                                  text.size() + 1) != 0) {
    return false;
  }
  std::array<unsigned char, 32> digest{};
  // The final 0 selects SHA-256; 1 would select SHA-224.
  if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         digest.data(), 0) != 0) {
    return false;
  }
  return mbedtls_pk_verify(key.get(), MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                           reinterpret_cast<const unsigned char*>(signatureDer.data()),
                           signatureDer.size()) == 0;
}

}  // namespace ulvenor::boot::publish

// Release signing keys: ECDSA P-256 pairs in PEM form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenor::boot::publish {

struct KeyPair {
  std::string privateKeyPem;
  std::string publicKeyPem;  // SubjectPublicKeyInfo, 178 characters
};

KeyPair generateKeyPair();
// Writes NAME.key.pem (owner-only) and NAME.pub.pem; refuses to overwrite.
void writeKeyPair(const KeyPair& pair, const std::filesystem::path& name);

// A P-256 private key from a PEM file, with its public half. Throws Error with
// a message naming the file when it is missing, unreadable or not such a key.
KeyPair readPrivateKey(const std::filesystem::path& path);
// A P-256 public key PEM file; same failures.
std::string readPublicKey(const std::filesystem::path& path);

// Whether `signatureDer` is a valid ECDSA signature over SHA-256(payload).
bool signatureMatches(std::string_view publicKeyPem, std::string_view payload,
                      std::string_view signatureDer);

}  // namespace ulvenor::boot::publish

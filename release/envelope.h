// The signed envelope that carries every release document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulvenor::boot {

// The envelope's "format" and "algorithm", and the key id this build trusts.
inline constexpr const char* kEnvelopeFormat = "ulvenor-signed-v1";
inline constexpr const char* kEnvelopeAlgorithm = "ecdsa-p256-sha256";
inline constexpr const char* kReleaseKeyId = "ulvenor-release-1";

struct TrustedKey {
  std::string keyId;
  std::string publicKeyPem;  // P-256 SubjectPublicKeyInfo
};

// The keys built into this bootstrapper; created once per process.
const std::vector<TrustedKey>& trustedKeys();

// The signed document bytes once the envelope's signature checks out against a
// trusted key; every message starts with `label`.
std::string verifyEnvelope(std::string_view text, std::string_view label);

}  // namespace ulvenor::boot

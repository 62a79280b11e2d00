// Signs a release document into its envelope; used by tests and the publishing tool.
#pragma once

#include <string>
#include <string_view>

namespace ulvenor::boot {

inline constexpr const char* kEnvelopeFormat = "ulvenor-signed-v1";
inline constexpr const char* kEnvelopeAlgorithm = "ecdsa-p256-sha256";
inline constexpr const char* kReleaseKeyId = "ulvenor-release-1";

// The envelope JSON text carrying `payload` byte for byte, signed with the
// P-256 private key in `privateKeyPem` (PKCS#8 or SEC 1 PEM). Throws Error when
// the key cannot be used.
std::string signEnvelope(std::string_view payload, std::string_view privateKeyPem,
                         std::string_view keyId = kReleaseKeyId);

}  // namespace ulvenor::boot

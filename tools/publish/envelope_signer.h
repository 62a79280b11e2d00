// Signs a release document into its envelope; used by the publishing tool and the tests.
#pragma once

#include <string>
#include <string_view>

#include "release/envelope.h"

namespace ulvenor::boot {

// The envelope JSON text carrying `payload` byte for byte, signed with the
// P-256 private key in `privateKeyPem` (PKCS#8 or SEC 1 PEM). Throws Error when
// the key cannot be used.
std::string signEnvelope(std::string_view payload, std::string_view privateKeyPem,
                         std::string_view keyId = kReleaseKeyId);

}  // namespace ulvenor::boot

#pragma once

#include <string>
#include <string_view>

namespace ulvenor::boot {

// Standard base64 (RFC 4648, padding required, line breaks ignored).
// Fails with label + " has invalid base64".
std::string decodeBase64(std::string_view text, std::string_view label);
// Padded standard base64 on one line.
std::string encodeBase64(std::string_view bytes);

}  // namespace ulvenor::boot

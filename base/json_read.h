// Strict readers with labelled messages for release documents, and lenient
// readers that fall back to a default for state documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulvenor::boot {

using Json = nlohmann::json;  // members kept in ascending byte order of their names

Json parseJsonObject(std::string_view text, std::string_view label);
// parseJsonObject for a release document, which must not give any object a
// member twice: readers would disagree about which one counts. Throws Error
// with label + " is malformed: member \"" + name + "\" appears twice".
Json parseReleaseDocument(std::string_view text, std::string_view label);
const Json& requireField(const Json& json, std::string_view key, std::string_view label);
const std::string& requireString(const Json& json, std::string_view key, std::string_view label);
std::uint64_t requireUnsigned(const Json& json, std::string_view key, std::string_view label);
// Accepts schema 1; 0 fails with Error, 2 and above with TooOld.
void checkSchema(const Json& json, std::string_view label);

std::string textOr(const Json& json, std::string_view key, std::string_view fallback);
std::uint64_t unsignedOr(const Json& json, std::string_view key, std::uint64_t fallback);
bool flagOr(const Json& json, std::string_view key, bool fallback);

}  // namespace ulvenor::boot

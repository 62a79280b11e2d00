// Helpers for tests that need release documents signed with the dev key.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "tests/unit/test_support.h"
#include "tools/publish/envelope_signer.h"

namespace ulvenor::boot::testing {

inline const std::string& devReleaseKeyPem() {
  static const std::string pem = readText(std::filesystem::path(ULVENOR_TEST_KEYS_DIR) / "dev-release.key.pem");
  return pem;
}

inline std::string signWithDevKey(std::string_view payload, std::string_view keyId = kReleaseKeyId) {
  return signEnvelope(payload, devReleaseKeyPem(), keyId);
}

// A document from tests/data/release.
inline std::string releaseFixture(std::string_view name) {
  return readText(std::filesystem::path(ULVENOR_TEST_DATA_DIR) / "release" / std::string(name));
}

// The message of whatever `fn` throws, or "(no failure)".

// True when `fn` throws exactly the given type (not merely a base of it).
template <typename Exception, typename Fn>
bool throwsExactly(Fn&& fn) {
  try {
    fn();
  } catch (const Exception& error) {
    return typeid(error) == typeid(Exception);
  } catch (...) {
    return false;
  }
  return false;
}

}  // namespace ulvenor::boot::testing

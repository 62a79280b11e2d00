// install.json as readState reads it (strict parse, then lenient readers), and
// every accessor the other commands use on the result.
#include "base/json_read.h"
#include "fuzz/fuzz_support.h"
#include "state/install_state.h"

using namespace ulvenor::boot;

namespace {

// Every lenient read of every member, at every depth, never fails.
void readLeniently(const Json& json) {
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      (void)textOr(json, key, "");
      (void)unsignedOr(json, key, 0);
      (void)flagOr(json, key, false);
      readLeniently(value);
    }
  } else if (json.is_array()) {
    for (const Json& value : json) readLeniently(value);
  }
  (void)textOr(json, "current", "");
}

void readEverything(const InstallState& state) {
  (void)state.current();
  (void)state.textOr("pending", "");
  (void)state.textOr("channel", "stable");
  (void)state.flagOr("autoUpdate", true);
  (void)state.flagOr("channelChanged", false);
  (void)state.unsignedOr("lastCheck", 0);
  (void)state.channelSequence("stable");
  (void)state.channelExpiry("stable");
  (void)state.isSkipped("1.0");
  (void)state.createdItems();
  for (const auto& [name, versions] : state.installedComponentVersions()) {
    for (const auto& version : versions) (void)state.installedComponentHash(name, version);
  }
  for (const auto& version : state.listVersions()) {
    try {
      (void)state.versionRecord(version);
    } catch (const Json::type_error&) {
      // A record that is not an object is reported with the library's type error.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::expectOnlyErrors([&] {
    const Json document = parseJsonObject(fuzz::asText(data, size), "install.json");
    readLeniently(document);
    readEverything(InstallState(document));
    // What was read is written back unchanged.
    fuzz::check(Json::parse(document.dump(2)) == document, "state round trip");
  });
  return 0;
}

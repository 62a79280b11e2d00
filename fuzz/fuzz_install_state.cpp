// install.json as readState reads it (strict parse, then lenient readers), and
// every accessor the other commands use on the result.
#include "fuzz/fuzz_support.h"
#include "release/json_read.h"
#include "state/install_state.h"

using namespace ulvenor::boot;

namespace {

void readEverything(const InstallState& state) {
  (void)state.current();
  (void)state.textOr("pending", "");
  (void)state.textOr("channel", "stable");
  (void)state.flagOr("autoUpdate", true);
  (void)state.flagOr("channelChanged", false);
  (void)state.unsignedOr("lastCheck", 0);
  (void)state.channelSequence("stable");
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
    InstallState state(parseJsonObject(fuzz::asText(data, size), "install.json"));
    readEverything(state);
    // What was read is written back unchanged.
    const Json reread = Json::parse(state.document.dump(2));
    fuzz::check(reread == state.document, "state round trip");
  });
  return 0;
}

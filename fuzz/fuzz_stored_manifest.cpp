// Loading a stored manifest from an install root, as repair and the version
// builder do. The first byte chooses the file: the remaining bytes as they are
// (an envelope damaged on disk), or the remaining bytes as a manifest payload
// signed with the development key (so that the parser behind the signature
// check sees them too). Loading never throws: a bad file gives none.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "state/stored_manifest.h"
#include "tools/publish/envelope_signer.h"

using namespace ulvenor::boot;

namespace {

constexpr std::string_view kPlatform = "win-x86_64";
constexpr std::string_view kVersion = "2.4.1";

// A root of this process's own, removed when the run ends.
const Layout& fuzzLayout() {
  static const Layout layout = [] {
    Layout made{std::filesystem::temp_directory_path() / ("ulvenor-fuzz-stored-" + std::to_string(getpid()))};
    createDirectories(made.storedManifestPath(kVersion, kPlatform).parent_path());
    std::atexit([] { removeTree(fuzzLayout().root); });
    return made;
  }();
  return layout;
}

const std::string& developmentKey() {
  static const std::string pem = readFile(ULVENOR_FUZZ_SIGNING_KEY, 1 << 16);
  return pem;
}

void writeStoredFile(std::string_view bytes) {
  FilePtr file = openFile(fuzzLayout().storedManifestPath(kVersion, kPlatform), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    fuzz::violation("cannot write the stored manifest");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);
  writeStoredFile((data[0] & 1) ? signEnvelope(bytes, developmentKey()) : std::string(bytes));
  try {
    const auto manifest = loadStoredManifest(fuzzLayout(), kPlatform, kVersion);
    if (manifest) fuzz::check(manifest->version == kVersion && manifest->platform == kPlatform, "loaded release");
  } catch (...) {
    fuzz::violation("loading a stored manifest threw");
  }
  return 0;
}

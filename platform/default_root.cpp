#include "platform/default_root.h"

#include "base/error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {

std::filesystem::path programsUnderLocalAppData() {
  const Environment environment = currentEnvironment();
  const auto found = environment.find(environmentName(environment, "LOCALAPPDATA"));
  // An empty value names no folder: "Programs" alone would be a relative root.
  if (found == environment.end() || found->second.empty()) throw Error("cannot find the user's program folder");
  return pathFromUtf8(found->second) / "Programs";
}

}  // namespace ulvenor::boot

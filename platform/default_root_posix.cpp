#include <cstdlib>

#include "base/error.h"
#include "platform/default_root.h"

namespace ulvenor::boot {

// Outside Windows only the LOCALAPPDATA form of the per-user folder applies.
std::filesystem::path defaultRoot() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) throw Error("cannot find the user's program folder");
  return std::filesystem::path(local) / "Programs" / "Ulvenor";
}

}  // namespace ulvenor::boot

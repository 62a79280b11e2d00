#include "platform/default_root.h"

namespace ulvenor::boot {

// Outside Windows only the LOCALAPPDATA form of the per-user folder applies.
std::filesystem::path defaultRoot() { return programsUnderLocalAppData() / "Ulvenor"; }

}  // namespace ulvenor::boot

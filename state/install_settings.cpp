/*
 * Edits single settings through mutateState, so each change applies to the document as just read
 * under the lock.
 */
#include "state/install_settings.h"

#include "state/install_state.h"

namespace ulvenor::boot {

std::string switchChannel(const Layout& layout, const std::string& name) {
  const InstallState written = mutateState(layout, [&](InstallState& state) {
    // Choosing the same channel again must not permit a lower version or reset the check time.
    if (state.textOr("channel", "") == name) return;
    state.setOrErase("channel", name);
    state.setChannelChanged(true);
    state.setLastCheck(0);
  });
  return written.textOr("channel", "");
}

void recordAutoUpdate(const Layout& layout, bool enabled) {
  mutateState(layout, [&](InstallState& state) { state.setAutoUpdate(enabled); });
}

}  // namespace ulvenor::boot

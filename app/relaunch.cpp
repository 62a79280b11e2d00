// Hands the run over to the installed bootstrapper and waits for it.
#include <algorithm>

#include "app/bootstrapper.h"
#include "app/exit_code.h"
#include "base/error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

constexpr std::uint32_t kRelaunchWaitMilliseconds = 86400000;  // 24 hours

}  // namespace

int Bootstrapper::relaunch() {
  ProcessSpec spec;
  spec.args = args_;
  // The installed copy may live elsewhere than this one; it must use the same install.
  if (!options_.root) spec.args.insert(spec.args.begin(), {"--root", pathToUtf8(layout_.root)});
  ProcessHandle child = startProcess(layout_.bootstrapperExe(), spec);
  if (child.empty()) throw Error("cannot wait for Ulvenor: invalid process handle");
  std::optional<std::uint32_t> exitCode = waitForExit(child, kRelaunchWaitMilliseconds);
  if (!exitCode) return kExitSuccess;
  return static_cast<int>(*exitCode);
}

}  // namespace ulvenor::boot

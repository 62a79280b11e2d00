#include "tools/publish/warning.h"

#include <cstdio>

namespace ulvenor::boot::publish {

void printWarning(std::string_view message) {
  // One call per line: the stream's own lock keeps lines of workers whole.
  std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace ulvenor::boot::publish

#include <string>
#include <vector>

#include "platform/process.h"
#include "tools/publish/tool.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // UTF-8 arguments whatever the console code page.
  std::vector<std::string> args = ulvenor::boot::splitCommandLine();
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  return ulvenor::boot::publish::runPublishTool(args);
}

// Test entry point. A test that needs a second process starts this same
// executable with "--child NAME ARGS..."; the named child body runs instead of
// the tests and its return value becomes the exit code.
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace ulvenor::boot::testing {

std::map<std::string, ChildBody>& childBodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

ChildRegistration::ChildRegistration(const char* name, ChildBody body) { childBodies()[name] = body; }

}  // namespace ulvenor::boot::testing

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    auto& bodies = ulvenor::boot::testing::childBodies();
    auto found = bodies.find(argv[2]);
    if (found == bodies.end()) return 99;
    std::vector<std::string> args(argv + 3, argv + argc);
    return found->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

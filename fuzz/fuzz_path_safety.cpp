// Manifest paths and names: whatever is accepted must stay a plain relative path.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "platform/path_safety.h"
#include "platform/text.h"

using namespace ulvenor::boot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (isSafeName(text)) {
    fuzz::check(isSafePathComponent(text), "a safe name is a safe component");
    fuzz::check(text.size() <= 64 && text[0] != '.', "name shape");
  }
  // Refusing the text with an Error is a valid outcome, so the checks below bind accepted paths
  // only.
  fuzz::expectOnlyErrors([&] {
    const std::filesystem::path path = safeRelativePath(text);
    // On Windows "C:a" and "\a" both count as relative, hence the separate root checks.
    fuzz::check(path.is_relative() && !path.has_root_name() && !path.has_root_directory(), "relative");
    std::size_t components = 0;
    for (const auto& element : path) {
      const std::string name = pathToUtf8(element);
      fuzz::check(name != "." && name != ".." && !name.empty(), "plain components");
      ++components;
    }
    // "a/b" has one slash and two elements. An accepted "a//b" would fail here: two slashes, but
    // still two elements.
    fuzz::check(components == static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1,
                "one element per component");
  });
  return 0;
}

/*
 * Copies the system's environment block into a map of UTF-8 text and finds names in it by the
 * system's own case-insensitive comparison.
 */
#include <windows.h>

#include <memory>

#include "platform/process.h"
#include "platform/text.h"

namespace ulvenor::boot {
namespace {

struct EnvironmentStringsFreer {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

}  // namespace

Environment currentEnvironment() {
  Environment environment;
  std::unique_ptr<wchar_t, EnvironmentStringsFreer> block(GetEnvironmentStringsW());
  if (!block) return environment;
  // The block is a run of null-terminated strings closed by an empty one.
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    std::wstring_view text(entry);
    // Moves on before the checks below, because their continue would otherwise repeat the same
    // entry forever.
    entry += text.size() + 1;
    // Entries such as "=C:=C:\dir" carry the per-drive current directories.
    if (text.front() == L'=') continue;
    std::size_t separator = text.find(L'=', 1);
    if (separator == std::wstring_view::npos) continue;
    environment[toUtf8(text.substr(0, separator))] = toUtf8(text.substr(separator + 1));
  }
  return environment;
}

std::string environmentName(const Environment& environment, const std::string& name) {
  const std::wstring wanted = toWide(name);
  for (const auto& entry : environment) {
    const std::wstring existing = toWide(entry.first);
    // Ordinal comparison ignores the user's language, and the result is the map's own spelling,
    // ready for find().
    if (CompareStringOrdinal(existing.data(), static_cast<int>(existing.size()), wanted.data(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
      return entry.first;
    }
  }
  return name;
}

}  // namespace ulvenor::boot

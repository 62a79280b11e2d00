/*
 * Decides which names and relative paths are accepted, and checks that a target lies under a root
 * directory. The text checks build on one another: isSafeName narrows isSafePathComponent to a
 * short ASCII form, and safeRelativePath applies the component check to each piece between
 * slashes. They look at text alone and apply the Windows rules on every platform, while
 * ensureInside compares resolved paths. The predicates answer false; the other two functions throw
 * Error.
 */
#include "platform/path_safety.h"

#include <array>
#include <string>

#include "base/error.h"
#include "platform/text.h"

namespace ulvenor::boot {

namespace {

constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxRelativePathBytes = 1024;

bool isForbiddenByte(unsigned char byte) {
  // Bytes from 0x80 up pass, so UTF-8 names are allowed here.
  if (byte < 0x20 || byte == 0x7F) return true;
  constexpr std::string_view kReserved = "\\:*?\"<>|";
  return kReserved.find(static_cast<char>(byte)) != std::string_view::npos;
}

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device instead of a file for these stems, whatever the
// extension and however many spaces follow the stem ("CON .txt").
bool isDeviceStem(std::string_view component) {
  // The stem ends at the first dot, so "nul.tar.gz" gives "nul"; without a dot it is the whole
  // component.
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = asciiUpper(c);
  constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  // "COM1" leaves the number "1" and is a device; "COM10" leaves two bytes that match no
  // superscript, so it is allowed.
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  // A digit, or one of the superscript digits that Windows also takes as one: ¹ ² ³.
  const std::string_view number = std::string_view(stem).substr(3);
  constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  for (std::string_view superscript : kSuperscripts) {
    if (number == superscript) return true;
  }
  return false;
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

bool isSafePathComponent(std::string_view text) {
  if (text.empty() || text.size() > kMaxComponentBytes) return false;
  if (text == "." || text == "..") return false;
  for (char c : text) {
    if (isForbiddenByte(static_cast<unsigned char>(c))) return false;
  }
  // The file system silently drops a trailing dot or space, so the name on disk would differ.
  if (text.back() == '.' || text.back() == ' ') return false;
  return !isDeviceStem(text);
}

bool isSafeName(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  // Refuses hidden names such as ".cache", which the component check lets through.
  if (text.front() == '.') return false;
  if (!isSafePathComponent(text)) return false;
  for (char c : text) {
    if (!isNameByte(c)) return false;
  }
  return true;
}

std::filesystem::path safeRelativePath(std::string_view text) {
  auto reject = [&]() { return Error("unsafe manifest path \"" + std::string(text) + "\""); };
  if (text.empty() || text.size() > kMaxRelativePathBytes || text.front() == '/') throw reject();
  std::filesystem::path result;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece fails here too, so "a//b" and "a/" are rejected along with "a/../b".
    if (!isSafePathComponent(piece)) throw reject();
    result /= pathFromUtf8(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

void ensureInside(const std::filesystem::path& root, const std::filesystem::path& target) {
  std::filesystem::path canonicalRoot = resolvedPath(root);
  std::filesystem::path canonicalTarget = resolvedPath(target);
  // A root with a trailing separator ends in an empty element that a target below it would not
  // match, so that element is dropped.
  if (!canonicalRoot.has_filename()) canonicalRoot = canonicalRoot.parent_path();

  auto targetElement = canonicalTarget.begin();
  for (const auto& rootElement : canonicalRoot) {
    // Comparing whole elements keeps "/opt/app2" out of "/opt/app", which a plain string prefix
    // would let in. A target equal to the root passes.
    if (targetElement == canonicalTarget.end() || targetElement->native() != rootElement.native()) {
      throw Error("refusing to write outside the install directory: " + pathToUtf8(target));
    }
    ++targetElement;
  }
}

}  // namespace ulvenor::boot

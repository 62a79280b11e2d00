#include "platform/root_removal.h"

#include <string_view>

namespace ulvenor::boot {

namespace {

// ASCII that means nothing to the command processor inside double quotes:
// "&", "^", "(" and ")" only separate, escape or group commands outside them.
// Left out on purpose: % and ! (expanded even inside quotes), " (ends the
// quoting), | < > and the back quote (nothing a root needs), and control
// characters.
constexpr std::string_view kPlainPunctuation = " \\:._-()'+,~[]{}@#$=;&^";

bool isPlainAscii(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         kPlainPunctuation.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string commandLineRefusal(std::string_view root) {
  if (root.empty()) return "the path is empty";
  for (char text : root) {
    const auto byte = static_cast<unsigned char>(text);
    if (byte >= 0x80 || isPlainAscii(byte)) continue;
    if (byte < 0x20 || byte == 0x7F) return "the path holds a control character";
    return std::string("the path holds \"") + text + "\", which the command processor would interpret";
  }
  return "";
}

std::string rootRemovalCommandLine(std::string_view systemDirectory, std::string_view root,
                                   const std::vector<RootLeftover>& leftovers) {
  auto quoted = [](std::string_view path) {
    std::string text = "\"";
    text += path;
    text += '"';
    return text;
  };
  std::string line = "\"";
  line += systemDirectory;
  line += "\\cmd.exe\" /d /s /c \"ping -n 3 127.0.0.1 > nul";
  for (const RootLeftover& leftover : leftovers) {
    if (leftover.kind == EntryKind::Directory)
      line += " & rmdir /s /q " + quoted(leftover.path);
    else if (leftover.kind == EntryKind::Link)
      line += " & rmdir " + quoted(leftover.path);  // the link only, never what it points at
    else
      line += " & del /f /q " + quoted(leftover.path);
  }
  // Without /s: whatever the uninstall kept because it is not Ulvenor's keeps the root.
  line += " & rmdir " + quoted(root) + "\"";
  return line;
}

}  // namespace ulvenor::boot

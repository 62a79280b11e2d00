// What a started process receives: arguments quoted into one command line and
// variables packed into one environment block. Both must come back apart
// exactly as they went in. Command lines and blocks end at NUL, so no argument,
// name or value here holds one.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/argument_splitter_model.h"
#include "fuzz/fuzz_support.h"
#include "platform/process.h"

using namespace ulvenor::boot;

namespace {

// Characters the quoting treats specially come up often; the rest are any
// code unit but NUL.
std::wstring wideText(FuzzedDataProvider& input) {
  static constexpr wchar_t kSpecial[] = {L' ', L'\t', L'\n', L'\v', L'"', L'\\', L'a', L'\u00e9'};
  std::wstring text;
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t i = 0; i < length && input.remaining_bytes() > 0; ++i) {
    text += input.ConsumeBool() ? input.PickValueInArray(kSpecial)
                                : static_cast<wchar_t>(input.ConsumeIntegralInRange<std::uint32_t>(1, 0xFFFF));
  }
  return text;
}

void checkQuoting(FuzzedDataProvider& input) {
  std::vector<std::wstring> args;
  std::wstring line = L"program.exe";
  while (input.remaining_bytes() > 0 && args.size() < 16) {
    args.push_back(wideText(input));
    const std::wstring quoted = quoteArgument(args.back());
    const bool plain = !args.back().empty() && args.back().find_first_of(L" \t\n\v\"") == std::wstring::npos;
    fuzz::check(plain == (quoted == args.back()), "only plain arguments stay as they are");
    line += L' ';
    line += quoted;
  }
  const std::vector<std::wstring> split = fuzz::splitArguments(std::wstring_view(line));
  fuzz::check(!split.empty() && split.front() == L"program.exe", "program name");
  fuzz::check(std::vector<std::wstring>(split.begin() + 1, split.end()) == args, "arguments come back");
  fuzz::check(splitArguments(line) == args, "the program's own splitter gives them back");
}

std::string textWithout(FuzzedDataProvider& input, std::string_view excluded) {
  std::string text = input.ConsumeRandomLengthString(32);
  std::erase_if(text, [&](char c) { return c == '\0' || excluded.find(c) != std::string_view::npos; });
  return text;
}

// Names are never empty and hold no "=" (the system's own entries that begin
// with one are never read into a map).
void checkEnvironmentBlock(FuzzedDataProvider& input) {
  Environment environment;
  while (input.remaining_bytes() > 0 && environment.size() < 32) {
    std::string name = textWithout(input, "=");
    if (name.empty()) name = "N";
    environment[name] = textWithout(input, "");
  }
  const std::string block = environmentBlock(environment);
  fuzz::check(!block.empty() && block.back() == '\0', "block ends in NUL");
  Environment readBack;
  std::size_t position = 0;
  while (block[position] != '\0') {
    const std::size_t end = block.find('\0', position);
    const std::string_view entry = std::string_view(block).substr(position, end - position);
    const std::size_t separator = entry.find('=');
    fuzz::check(separator != std::string_view::npos && separator > 0, "entry has a name");
    readBack.emplace(std::string(entry.substr(0, separator)), std::string(entry.substr(separator + 1)));
    position = end + 1;
  }
  fuzz::check(position == block.size() - 1, "one NUL closes the block");
  fuzz::check(readBack == environment, "variables come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    checkQuoting(input);
  } else {
    checkEnvironmentBlock(input);
  }
  return 0;
}

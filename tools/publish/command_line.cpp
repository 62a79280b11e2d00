/*
 * Sorts raw arguments into named values and positionals in one pass, then answers typed questions
 * about them. The constructor settles which names exist and which take a value, so an unknown or
 * incomplete option throws before any accessor runs. Accessors only read what it stored, and they
 * judge a value's content when asked, so a malformed size passes construction and throws in the
 * size lookup.
 */
#include "tools/publish/command_line.h"

#include <algorithm>

#include "base/error.h"

namespace ulvenor::boot::publish {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CommandLine::CommandLine(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                         const std::vector<std::string>& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "--", a single-dash word such as "-x" and an empty string all count as positionals.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      positionals_.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      // Splits at the first "=" only, so "--set=a=b" gives the name "set" and the value "a=b".
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (contains(flags, name)) {
      if (value) throw Error("option --" + name + " takes no value");
      // The empty string records that the flag was present and keeps the list non-empty, which
      // optional() relies on when it calls back().
      values_[name].emplace_back();
    } else if (contains(valued, name)) {
      if (!value) {
        if (i + 1 >= args.size()) throw Error("option --" + name + " needs a value");
        // Takes the next argument whatever it looks like, even one that begins with "--", and
        // advances i so the loop doesn't read it again.
        value = args[++i];
      }
      values_[name].push_back(*value);
    } else {
      throw Error("unknown option --" + name);
    }
  }
}

bool CommandLine::flag(const std::string& name) const { return values_.count(name) != 0; }

std::optional<std::string> CommandLine::optional(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second.back();
}

std::string CommandLine::required(const std::string& name) const {
  auto value = optional(name);
  // An empty value, as from "--name=", counts as missing here, although optional() returns it.
  if (!value || value->empty()) throw Error("option --" + name + " is required");
  return *value;
}

std::vector<std::string> CommandLine::all(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::uint64_t CommandLine::size(const std::string& name, std::uint64_t fallback) const {
  auto value = optional(name);
  if (!value) return fallback;
  std::uint64_t number = 0;
  std::size_t i = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    // Checked before each multiplication: number is at most 2^40 here, so ten times it plus a
    // digit cannot overflow 64 bits.
    if (number > (std::uint64_t{1} << 40)) throw Error("option --" + name + " is too large");
    number = number * 10 + static_cast<std::uint64_t>((*value)[i] - '0');
  }
  std::string unit = value->substr(i);
  // i == 0 means no leading digit, which refuses an empty value, "-5" and a lone "K".
  if (i == 0 || (unit != "" && unit != "K" && unit != "M" && unit != "G")) {
    throw Error("option --" + name + " needs a size such as 65536, 64K, 1M or 2G");
  }
  const int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 0;
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 50;  // 1 PiB, far beyond any use
  // Compares against the limit shifted down, so the shift below cannot overflow. For "2G", 2 is
  // within 2^50 >> 30 = 1048576, and the result is 2 << 30 = 2147483648.
  if (number > (kLargest >> shift)) throw Error("option --" + name + " is too large");
  return number << shift;
}

const std::vector<std::string>& CommandLine::positionals(std::size_t count, const std::string& what) const {
  if (positionals_.size() != count) {
    throw Error(positionals_.size() < count ? "missing " + what : "unexpected argument \"" + positionals_.back() + "\"");
  }
  return positionals_;
}

std::pair<std::string, std::string> splitAssignment(const std::string& text, const std::string& option) {
  auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw Error("option --" + option + " needs NAME=VALUE, got \"" + text + "\"");
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

}  // namespace ulvenor::boot::publish

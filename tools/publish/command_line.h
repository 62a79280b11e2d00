// A small reader for "--name value" / "--name=value" options and positional
// arguments, with clear messages for the mistakes people make.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ulvenor::boot::publish {

class CommandLine {
 public:
  // `flags` take no value; every other "--name" takes one.
  CommandLine(const std::vector<std::string>& args, const std::vector<std::string>& valued,
              const std::vector<std::string>& flags);

  bool flag(const std::string& name) const;
  std::optional<std::string> optional(const std::string& name) const;  // the last one given
  std::string required(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  std::uint64_t size(const std::string& name, std::uint64_t fallback) const;
  // Exactly `count` positional arguments, or Error naming `what`.
  const std::vector<std::string>& positionals(std::size_t count, const std::string& what) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// "NAME=VALUE" split at its first "="; Error naming `option` when there is none.
std::pair<std::string, std::string> splitAssignment(const std::string& text, const std::string& option);

}  // namespace ulvenor::boot::publish

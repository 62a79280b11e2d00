/*
 * Flattens an environment map into one string with embedded NULs, whose length therefore comes
 * from size().
 */
#include "platform/process.h"

namespace ulvenor::boot {

std::string environmentBlock(const Environment& environment) {
  std::string block;
  for (const auto& [name, value] : environment) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace ulvenor::boot

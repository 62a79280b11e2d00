/*
 * Prints JSON documents to standard output; printJsonMember() wraps one value in an object and
 * uses printJson().
 */
#include "app/print_json.h"

#include <cstdio>

namespace ulvenor::boot {

void printJson(const Json& document) {
  // Invalid UTF-8 is written as replacement characters; the default handler would throw.
  std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printJsonMember(const char* name, Json value) {
  Json document = Json::object();
  document[name] = std::move(value);
  printJson(document);
}

}  // namespace ulvenor::boot

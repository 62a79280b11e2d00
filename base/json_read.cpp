/*
 * Parses JSON text into an object and reads typed members from it. Parsing first scans the raw
 * text for excessive nesting, then runs the JSON library, whose exceptions become Error with the
 * caller's label. Release documents take the same path with a callback that refuses repeated
 * members. The require functions build on one another and throw on a missing or mistyped member,
 * while the Or functions return their fallback instead.
 */
#include "base/json_read.h"

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "base/untrusted_text.h"

namespace ulvenor::boot {

namespace {

std::string joined(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

// Returns null both for a missing key and for a value that is not an object. The pointer refers
// into `json`, so it is valid only while that value lives unchanged.
const Json* member(const Json& json, std::string_view key) {
  if (!json.is_object()) return nullptr;
  auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

// Copying, comparing and serialising a JSON value recurse once per level, so a
// small document nested thousands deep would overflow the stack later on. No
// document of this system comes near this depth.
constexpr std::size_t kMaxJsonDepth = 128;

// Works on the raw text, before any value is built. Brackets inside strings do not count, which is
// why quotes and backslash escapes are tracked. Depth 128 passes and 129 fails. Mismatched
// brackets are left for the parser to report.
bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test in the condition keeps a stray closing bracket from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return false;
}

// Remembers the member names of every open object and refuses a repeated one.
class DuplicateMemberCheck {
 public:
  // The last set belongs to the innermost open object, so {"a":{"a":1}} passes and {"a":1,"a":2}
  // throws. Returning true tells the parser to keep the value.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_.pop_back();
    } else if (event == Json::parse_event_t::key) {
      const std::string& name = parsed.get_ref<const std::string&>();
      if (!open_.back().insert(name).second) {
        throw std::runtime_error("member \"" + printableExcerpt(name) + "\" appears twice");
      }
    }
    return true;
  }

 private:
  std::vector<std::set<std::string>> open_;
};

Json parseObject(std::string_view text, std::string_view label, const Json::parser_callback_t& callback) {
  if (nestsTooDeep(text)) {
    throw Error(joined(label, " is malformed: values nested deeper than ") + std::to_string(kMaxJsonDepth) +
                " levels");
  }
  Json json;
  try {
    // A null callback means no filtering. The exception thrown by the duplicate check also passes
    // through here and gets the label below.
    json = Json::parse(text.begin(), text.end(), callback, true);
  } catch (const std::exception& error) {
    throw Error(joined(label, " is malformed: ") + error.what());
  }
  if (!json.is_object()) throw Error(joined(label, " is not a JSON object"));
  return json;
}

}  // namespace

Json parseJsonObject(std::string_view text, std::string_view label) { return parseObject(text, label, nullptr); }

Json parseReleaseDocument(std::string_view text, std::string_view label) {
  // The callback is copied into the parser, so the check keeps its state behind a shared pointer.
  auto check = std::make_shared<DuplicateMemberCheck>();
  return parseObject(text, label, [check](int depth, Json::parse_event_t event, Json& parsed) {
    return (*check)(depth, event, parsed);
  });
}

// The returned reference points into `json`, as does the one from requireString, so neither may
// outlive the document.
const Json& requireField(const Json& json, std::string_view key, std::string_view label) {
  const Json* value = member(json, key);
  if (value == nullptr) throw Error(joined(label, " is missing \"") + std::string(key) + "\"");
  return *value;
}

const std::string& requireString(const Json& json, std::string_view key, std::string_view label) {
  const Json& value = requireField(json, key, label);
  if (!value.is_string()) throw Error(joined(label, " field \"") + std::string(key) + "\" is not a string");
  return value.get_ref<const std::string&>();
}

std::uint64_t requireUnsigned(const Json& json, std::string_view key, std::string_view label) {
  const Json& value = requireField(json, key, label);
  // The parser marks a number unsigned only when it is written as a non-negative integer, so 5
  // passes while -1 and 5.0 are refused.
  if (!value.is_number_unsigned()) {
    throw Error(joined(label, " field \"") + std::string(key) + "\" is not an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

void checkSchema(const Json& json, std::string_view label) {
  std::uint64_t schema = requireUnsigned(json, "schema", label);
  if (schema == 0) throw Error(joined(label, " has schema 0"));
  if (schema >= 2) {
    throw TooOld(joined(label, " uses schema ") + std::to_string(schema) +
                 "; this Ulvenor installer is too old to read it");
  }
}

// A member of the wrong type counts as missing, here and in the two readers below.
std::string textOr(const Json& json, std::string_view key, std::string_view fallback) {
  const Json* value = member(json, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::uint64_t unsignedOr(const Json& json, std::string_view key, std::uint64_t fallback) {
  const Json* value = member(json, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : fallback;
}

bool flagOr(const Json& json, std::string_view key, bool fallback) {
  const Json* value = member(json, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace ulvenor::boot

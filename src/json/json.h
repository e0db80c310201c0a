// The protocol's JSON: one writer for everything the program writes and the
// helpers that read peers' JSON with the protocol's rules.
//
// Written text is compact; records keep their declared field order and maps
// are written with their keys in byte order (build maps with `object()` /
// `sorted()`); "<", ">", "&", U+2028 and U+2029 are escaped; invalid UTF-8
// becomes U+FFFD. Absent lists and maps are written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/error.h"

namespace dudave::json {

// Objects keep insertion order, so a record is built field by field.
using Value = nlohmann::ordered_json;

// An object whose keys are in byte order, as every map is written.
Value object(std::initializer_list<std::pair<const std::string, Value>> entries);
// The same object with its (top-level) keys put in byte order.
Value sorted(const Value& obj);

// Compact text with the escapes above.
std::string encode(const Value& v);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, so that
// outside text can be parsed.
std::string sanitizeUtf8(std::string_view s);

// Parses outside text (invalid UTF-8 read as U+FFFD).
Result<Value> parse(std::string_view text);

// Decoding a record, with the protocol's rules: keys match fields without
// regard to letter case, the later duplicate wins, null leaves the zero value,
// keys that name no field are ignored. Each reader below takes the member's
// value and fails on a value of the wrong kind or out of range.
bool keyIs(std::string_view key, std::string_view field);
Status readString(const Value& v, std::string& out);
Status readBool(const Value& v, bool& out);
Status readInt(const Value& v, int64_t lo, int64_t hi, int64_t& out);
Status readUint(const Value& v, uint64_t hi, uint64_t& out);
Status readStringList(const Value& v, std::vector<std::string>& out);
Status readStringMap(const Value& v, std::map<std::string, std::string>& out);
Status readIntMap(const Value& v, std::map<std::string, int64_t>& out);
Status readUintMap(const Value& v, std::map<std::string, uint64_t>& out);

template <class T>
Status readSigned(const Value& v, T& out) {
  int64_t x = out;
  auto st = readInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
  if (st) out = static_cast<T>(x);
  return st;
}
template <class T>
Status readUnsigned(const Value& v, T& out) {
  uint64_t x = out;
  auto st = readUint(v, std::numeric_limits<T>::max(), x);
  if (st) out = static_cast<T>(x);
  return st;
}

}  // namespace dudave::json

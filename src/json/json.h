// The protocol's JSON: one writer for everything the program writes and the
// readers of peers' JSON with the protocol's rules.
//
// Written text is compact; records keep their declared field order and maps
// are written with their keys in byte order (build maps with `object()` /
// `sorted()`); "<", ">", "&", U+2028 and U+2029 are escaped; every byte that
// is not part of valid UTF-8 becomes one U+FFFD, in strings and keys alike,
// before map keys are put in order. Absent lists and maps are written as null.
//
// Reading costs time linear in the text whatever its shape: a peer's frame of
// 4 MiB of keys is decoded in milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dudave::json {

// What the program writes. Objects keep insertion order, so a record is built
// field by field.
using Value = nlohmann::ordered_json;

// What is read from outside text. Objects are keyed maps (a duplicate key
// keeps its later value), so building one never searches its members.
using Doc = nlohmann::json;

// Deepest nesting of arrays and objects that a reader accepts.
inline constexpr size_t MaxDepth = 10000;

// An object whose keys are in byte order, as every map is written.
Value object(std::initializer_list<std::pair<const std::string, Value>> entries);
// The same object with its (top-level) keys put in byte order.
Value sorted(const Value& obj);

// Compact text with the escapes above.
std::string encode(const Value& v);

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD
// (a sequence cut short is as many replacements as it has bytes).
std::string sanitizeUtf8(std::string_view s);
bool validUtf8(std::string_view s);
// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when it is
// invalid there.
size_t utf8Len(std::string_view s, size_t i);

// Parses outside text (invalid UTF-8 read as U+FFFD).
Result<Doc> parse(std::string_view text);

// Decoding a record, with the protocol's rules: keys match fields without
// regard to letter case, members apply in text order so the later duplicate
// wins, null leaves the zero value, keys that name no field are ignored (and
// their values are never built). Each reader below takes the member's value
// and fails on a value of the wrong kind or out of range.
template <class R>
struct Field {
  std::string_view key;
  Status (*read)(const Doc& v, R& out);
};

// Decodes outside text that holds an object into `out`; null leaves `out`
// as it is. `what` names the record in the error for any other value. A
// field's failure is prefixed with its key.
template <class R>
Status decodeRecord(std::string_view text, std::span<const Field<R>> fields, std::string_view what, R& out);

// How deep decoding may nest: `text` bounds the whole text, `built` the
// values that are built (counting the enclosing object), since those are
// written back and freed recursively. A text over either bound is refused.
struct Depths {
  size_t text = MaxDepth;
  size_t built = MaxDepth;
};

// The untyped core of decodeRecord: `field` gives the index of the field a
// key fills or -1, `apply` reads a member's value into field `i`.
Status decodeMembers(std::string_view text, std::string_view what,
                     const std::function<int(std::string_view key)>& field,
                     const std::function<Status(int i, const Doc& v)>& apply, Depths depths = {});

bool keyIs(std::string_view key, std::string_view field);
Status readString(const Doc& v, std::string& out);
Status readBool(const Doc& v, bool& out);
Status readInt(const Doc& v, int64_t lo, int64_t hi, int64_t& out);
Status readUint(const Doc& v, uint64_t hi, uint64_t& out);
// An integer that may be absent apart from 0: null unsets it.
Status readOptionalInt(const Doc& v, std::optional<int64_t>& out);
Status readStringList(const Doc& v, std::vector<std::string>& out);
Status readStringMap(const Doc& v, std::map<std::string, std::string>& out);
Status readIntMap(const Doc& v, std::map<std::string, int64_t>& out);
Status readUintMap(const Doc& v, std::map<std::string, uint64_t>& out);

template <class T>
Status readSigned(const Doc& v, T& out) {
  int64_t x = out;
  auto st = readInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
  if (st) out = static_cast<T>(x);
  return st;
}
template <class T>
Status readUnsigned(const Doc& v, T& out) {
  uint64_t x = out;
  auto st = readUint(v, std::numeric_limits<T>::max(), x);
  if (st) out = static_cast<T>(x);
  return st;
}

template <class R>
Status decodeRecord(std::string_view text, std::span<const Field<R>> fields, std::string_view what, R& out) {
  return decodeMembers(
      text, what,
      [&](std::string_view key) -> int {
        for (size_t i = 0; i < fields.size(); ++i)
          if (keyIs(key, fields[i].key)) return static_cast<int>(i);
        return -1;
      },
      [&](int i, const Doc& v) -> Status {
        auto& f = fields[static_cast<size_t>(i)];
        if (auto st = f.read(v, out); !st) return fail(st.error().wrap(std::string(f.key)));
        return {};
      });
}

}  // namespace dudave::json

// Decoding a record from a JSON object with the protocol's rules (json.h):
// keys match fields without regard to letter case, the later duplicate wins,
// null leaves the zero value, keys that name no field are ignored.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json/json.h"

namespace dudave::json {

// One field of a record read from a parsed tree (a record nested in a
// larger document, where decodeRecord's one pass over text does not reach):
// its key and the reader that stores a member's value.
template <class T>
struct TreeField {
  const char* key;
  std::function<Status(const Doc&, T&)> read;
};

// Decodes the object `v` into `out` field by field; a null `v` leaves `out`
// as it is. Anything else fails with "json: cannot read a TYPE as WHAT", a
// field's failure with its key before the cause.
template <class T>
Status readRecord(const Doc& v, const std::vector<TreeField<T>>& fields, const char* what, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: cannot read a " + std::string(v.type_name()) + " as " + what);
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (auto& f : fields) {
      if (!keyIs(it.key(), f.key)) continue;
      if (auto st = f.read(it.value(), out); !st) return fail(st.error().wrap(f.key));
      break;
    }
  }
  return {};
}

}  // namespace dudave::json

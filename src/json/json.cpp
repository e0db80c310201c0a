#include "json/json.h"

#include <algorithm>
#include <cctype>

namespace dudave::json {

Value object(std::initializer_list<std::pair<const std::string, Value>> entries) {
  std::map<std::string, Value> m(entries);
  Value o = Value::object();
  for (auto& [k, v] : m) o[k] = v;
  return o;
}

Value sorted(const Value& obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::pair<std::string, const Value*>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Value o = Value::object();
  for (auto& [k, v] : items) o[k] = *v;
  return o;
}

std::string encode(const Value& v) {
  std::string raw = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // Outside strings JSON text is plain ASCII punctuation, so these bytes can
  // only stand inside strings and a byte-level rewrite is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case 0xE2:
        if (i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80) {
          unsigned char c2 = static_cast<unsigned char>(raw[i + 2]);
          if (c2 == 0xA8 || c2 == 0xA9) {
            out += c2 == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
          }
        }
        break;
      default: break;
    }
    out += static_cast<char>(c);
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Value> parse(std::string_view text) {
  Value v = Value::parse(sanitizeUtf8(text), nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON");
  return v;
}

bool keyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(field[i])))
      return false;
  return true;
}

Status readString(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a string");
  out = v.get<std::string>();
  return {};
}

Status readBool(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a boolean");
  out = v.get<bool>();
  return {};
}

Status readInt(const Value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(hi)) return fail("json: number out of range");
    out = static_cast<int64_t>(x);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < lo || x > hi) return fail("json: number out of range");
    out = x;
    return {};
  }
  if (v.is_number_float()) return fail("json: cannot read a number with a fraction as an integer");
  return fail("json: cannot read a " + std::string(v.type_name()) + " as a number");
}

Status readUint(const Value& v, uint64_t hi, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > hi) return fail("json: number out of range");
    out = x;
    return {};
  }
  if (v.is_number_integer()) return fail("json: number out of range");  // negative
  if (v.is_number_float()) return fail("json: cannot read a number with a fraction as an integer");
  return fail("json: cannot read a " + std::string(v.type_name()) + " as a number");
}

Status readStringList(const Value& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a list");
  std::vector<std::string> r;
  for (auto& e : v) {
    std::string s;
    if (auto st = readString(e, s); !st) return st;
    r.push_back(std::move(s));
  }
  out = std::move(r);
  return {};
}

namespace {
template <class T, class F>
Status readMap(const Value& v, std::map<std::string, T>& out, F readOne) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: cannot read a " + std::string(v.type_name()) + " as an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    T x{};
    if (auto st = readOne(it.value(), x); !st) return st;
    out[it.key()] = std::move(x);
  }
  return {};
}
}  // namespace

Status readStringMap(const Value& v, std::map<std::string, std::string>& out) {
  return readMap(v, out, [](const Value& e, std::string& x) { return readString(e, x); });
}
Status readIntMap(const Value& v, std::map<std::string, int64_t>& out) {
  return readMap(v, out, [](const Value& e, int64_t& x) { return readSigned(e, x); });
}
Status readUintMap(const Value& v, std::map<std::string, uint64_t>& out) {
  return readMap(v, out, [](const Value& e, uint64_t& x) { return readUnsigned(e, x); });
}

}  // namespace dudave::json

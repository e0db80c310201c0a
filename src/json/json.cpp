#include "json/json.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace dudave::json {

namespace {

// The members of a map as written: keys repaired first and then put in byte
// order, so that two keys that differ only in invalid bytes become one key
// (keeping the later value, as a reader of the two would) and no written key
// stands out of order.
Value mapOf(std::vector<std::pair<std::string, Value>> items) {
  for (auto& it : items)
    if (!validUtf8(it.first)) it.first = sanitizeUtf8(it.first);
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Value o = Value::object();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
    o[std::move(items[i].first)] = std::move(items[i].second);
  }
  return o;
}

bool needsRepair(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return !validUtf8(v.get_ref<const std::string&>());
    case Value::value_t::array:
      for (auto& e : v)
        if (needsRepair(e)) return true;
      return false;
    case Value::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!validUtf8(it.key()) || needsRepair(it.value())) return true;
      return false;
    default: return false;
  }
}

// A copy of `v` with every string valid UTF-8. An object with an invalid key
// is a map (records are keyed by the program's own names), so it is put back
// in the order of its written keys.
Value repaired(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return sanitizeUtf8(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      Value a = Value::array();
      for (auto& e : v) a.push_back(repaired(e));
      return a;
    }
    case Value::value_t::object: {
      bool badKey = false;
      std::vector<std::pair<std::string, Value>> items;
      for (auto it = v.begin(); it != v.end(); ++it) {
        badKey = badKey || !validUtf8(it.key());
        items.emplace_back(it.key(), repaired(it.value()));
      }
      if (badKey) return mapOf(std::move(items));
      Value o = Value::object();
      for (auto& [k, e] : items) o[k] = std::move(e);
      return o;
    }
    default: return v;
  }
}

}  // namespace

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

Value object(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return mapOf({entries.begin(), entries.end()});
}

Value sorted(const Value& obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::pair<std::string, Value>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), it.value());
  return mapOf(std::move(items));
}

std::string encode(const Value& v) {
  // nlohmann's own replacement turns a sequence cut short into one U+FFFD
  // where the reader makes one per byte; repairing first keeps the two sides
  // in step and the keys of maps in order.
  std::string raw = needsRepair(v) ? repaired(v).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)
                                   : v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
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

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid bytes go over in runs: outside text is nearly always valid, and a
  // 4 MB tool call is read on every hop.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (size_t n = utf8Len(s, i)) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

using Exception = nlohmann::detail::exception;

// Builds one value from parser events. A container's address stays valid
// while it is open: nothing is added to its parent until it closes.
class Builder {
 public:
  void scalar(Doc v) { add(std::move(v)); }
  void open(Doc v) { open_.push_back(add(std::move(v))); }
  void key(std::string& k) { key_ = std::move(k); }
  void close() { open_.pop_back(); }
  bool complete() const { return open_.empty(); }
  Doc take() { return std::move(root_); }

 private:
  Doc* add(Doc v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Doc& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Doc& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  Doc root_;
  std::vector<Doc*> open_;
  std::string key_;
};

Error depthError() { return Error{"json: exceeded max depth"}; }

// Parser events into either a whole value or the members of a record. A
// record's members are handed on as soon as each value is complete, in text
// order; the value of a key that names no field is only walked through,
// never built, so skipping it costs a counter per event.
class Reader {
 public:
  explicit Reader(Depths depths) : depths_(depths) {}
  Reader(std::string_view what, const std::function<int(std::string_view)>& field,
         const std::function<Status(int, const Doc&)>& apply, Depths depths)
      : what_(what), field_(&field), apply_(&apply), depths_(depths) {}

  bool null() {
    return scalar([] { return Doc(nullptr); });
  }
  bool boolean(bool b) {
    return scalar([b] { return Doc(b); });
  }
  bool number_integer(int64_t x) {
    return scalar([x] { return Doc(x); });
  }
  bool number_unsigned(uint64_t x) {
    return scalar([x] { return Doc(x); });
  }
  bool number_float(double x, const std::string&) {
    return scalar([x] { return Doc(x); });
  }
  bool string(std::string& s) {
    return scalar([&s] { return Doc(std::move(s)); });
  }
  bool binary(Doc::binary_t&) { return false; }
  bool start_object(size_t) { return open(Doc::value_t::object); }
  bool key(std::string& k) {
    if (record() && depth_ == 1) current_ = (*field_)(k);
    else if (building()) b_.key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Doc::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const Exception&) {
    if (!err) err = Error{"invalid JSON"};
    return false;
  }

  Doc take() { return b_.take(); }

  std::optional<Error> err;

 private:
  bool record() const { return field_ != nullptr; }
  // Whether the next event belongs to a value that is built.
  bool building() const { return !record() || (depth_ >= 1 && current_ >= 0); }

  bool notRecord(const char* type) {
    err = Error{"json: cannot read a " + std::string(type) + " as " + std::string(what_)};
    return false;
  }

  bool member(const Doc& v) {
    if (auto st = (*apply_)(current_, v); !st) {
      err = st.error();
      return false;
    }
    return true;
  }

  template <class Make>
  bool scalar(Make make) {
    if (!record()) {
      b_.scalar(make());
      return true;
    }
    if (depth_ == 0) {
      Doc v = make();
      return v.is_null() ? true : notRecord(v.type_name());
    }
    if (!building()) return true;
    if (depth_ == 1) return member(make());
    b_.scalar(make());
    return true;
  }

  bool open(Doc::value_t type) {
    if (record() && depth_ == 0 && type != Doc::value_t::object) return notRecord("array");
    ++depth_;
    if (depth_ > depths_.text || (building() && depth_ > depths_.built)) {
      err = depthError();
      return false;
    }
    if (building() && (!record() || depth_ >= 2)) b_.open(Doc(type));
    return true;
  }

  bool close() {
    --depth_;
    if (!record()) {
      b_.close();
      return true;
    }
    if (depth_ == 0 || !building()) return true;
    b_.close();
    return b_.complete() ? member(b_.take()) : true;
  }

  std::string_view what_;
  const std::function<int(std::string_view)>* field_ = nullptr;  // null: a whole value
  const std::function<Status(int, const Doc&)>* apply_ = nullptr;
  Depths depths_;
  size_t depth_ = 0;  // containers open around the next event
  int current_ = -1;  // field of the top-level member being read
  Builder b_;
};

// The underlying parser takes a NUL byte for the end of the text and reads
// no further, so `{"id":1}\0{"id":2}` would pass as one valid message while
// the bridge's own scanner refuses it. No JSON text holds a raw NUL (not even
// inside a string), so one anywhere makes the whole text invalid.
bool saxParse(std::string_view text, Reader* r) {
  if (text.find('\0') != std::string_view::npos) return false;
  return Doc::sax_parse(sanitizeUtf8(text), r);
}

}  // namespace

Result<Doc> parse(std::string_view text) {
  Reader r{Depths{}};
  bool ok = saxParse(text, &r);
  if (!ok || r.err) return fail(r.err.value_or(Error{"invalid JSON"}));
  return r.take();
}

Status decodeMembers(std::string_view text, std::string_view what, const std::function<int(std::string_view)>& field,
                     const std::function<Status(int, const Doc&)>& apply, Depths depths) {
  Reader r(what, field, apply, depths);
  bool ok = saxParse(text, &r);
  if (!ok || r.err) return fail(r.err.value_or(Error{"invalid JSON"}));
  return {};
}

bool keyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(field[i])))
      return false;
  return true;
}

Status readString(const Doc& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a string");
  out = v.get<std::string>();
  return {};
}

Status readBool(const Doc& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail("json: cannot read a " + std::string(v.type_name()) + " as a boolean");
  out = v.get<bool>();
  return {};
}

Status readInt(const Doc& v, int64_t lo, int64_t hi, int64_t& out) {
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

Status readUint(const Doc& v, uint64_t hi, uint64_t& out) {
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

Status readOptionalInt(const Doc& v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  int64_t x = 0;
  if (auto st = readSigned(v, x); !st) return st;
  out = x;
  return {};
}

Status readStringList(const Doc& v, std::vector<std::string>& out) {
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
Status readMap(const Doc& v, std::map<std::string, T>& out, F readOne) {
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

Status readStringMap(const Doc& v, std::map<std::string, std::string>& out) {
  return readMap(v, out, [](const Doc& e, std::string& x) { return readString(e, x); });
}
Status readIntMap(const Doc& v, std::map<std::string, int64_t>& out) {
  return readMap(v, out, [](const Doc& e, int64_t& x) { return readSigned(e, x); });
}
Status readUintMap(const Doc& v, std::map<std::string, uint64_t>& out) {
  return readMap(v, out, [](const Doc& e, uint64_t& x) { return readUnsigned(e, x); });
}

}  // namespace dudave::json

// The JSON writer on arbitrary bytes: its output always parses as strict
// JSON (no replacement on the way in), is valid UTF-8, holds none of the
// bytes the protocol escapes, reads back to the repaired input, and writes
// every map's keys once each, in byte order.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "json/json.h"

using namespace dudave;

namespace {

// Pieces of the input: a length byte, then that many bytes, until the end.
std::vector<std::string> pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < size;) {
    size_t want = data[i++];
    size_t n = std::min(want, size - i);
    out.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return out;
}

// The written text, checked for what holds of any output.
nlohmann::ordered_json written(const json::Value& v, std::string& text) {
  text = json::encode(v);
  FUZZ_CHECK(json::validUtf8(text));
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos);
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  return parsed;
}

// Keys in text order strictly ascending: in byte order, none twice.
void checkMap(const nlohmann::ordered_json& o) {
  FUZZ_CHECK(o.is_object());
  const std::string* prev = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (prev) FUZZ_CHECK(*prev < it.key());
    prev = &it.key();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string whole(reinterpret_cast<const char*>(data), size);
  std::string text;

  // One string.
  auto s = written(json::Value(whole), text);
  FUZZ_CHECK(s.is_string() && s.get<std::string>() == json::sanitizeUtf8(whole));
  FUZZ_CHECK(json::encode(*json::parse(text)) == text);

  // Maps keyed by the pieces, built by the map builder and member by member
  // as from a std::map; and a list of the pieces.
  auto ps = pieces(data, size);
  json::Value byBuilder = json::object({}), byMembers = json::Value::object(), list = json::Value::array();
  std::map<std::string, json::Value> raw;
  for (size_t i = 0; i + 1 < ps.size(); i += 2) raw[ps[i]] = ps[i + 1];
  for (auto& [k, v] : raw) byMembers[k] = v;
  byBuilder = json::sorted(byMembers);
  for (auto& p : ps) list.push_back(p);

  for (auto* m : {&byBuilder, &byMembers}) {
    auto o = written(*m, text);
    checkMap(o);
    std::set<std::string> keys;
    for (auto& [k, v] : raw) keys.insert(json::sanitizeUtf8(k));
    FUZZ_CHECK(o.size() == keys.size());
    for (auto it = o.begin(); it != o.end(); ++it) FUZZ_CHECK(keys.count(it.key()) == 1);
    // A map reads back into the same text.
    FUZZ_CHECK(json::encode(*json::parse(text)) == text);
  }
  auto l = written(list, text);
  FUZZ_CHECK(l.size() == ps.size());
  for (size_t i = 0; i < ps.size(); ++i) FUZZ_CHECK(l[i].get<std::string>() == json::sanitizeUtf8(ps[i]));
  return 0;
}

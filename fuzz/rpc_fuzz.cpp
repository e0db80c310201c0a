// Reading JSON-RPC ids from arbitrary lines: never a crash or a slow input,
// an id is the text of a JSON value taken from the line that the error
// response carries unchanged, the reading agrees with the JSON parser on
// what it accepts, and a plain request is always recognised as one.
#include <cstdint>
#include <string>

#include "check.h"
#include "json/json.h"
#include "json/rpc.h"

using namespace dudave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = json::sanitizeUtf8(text);
  auto r = json::rpcID(text);
  if (r.id) {
    FUZZ_CHECK(!r.id->empty() && *r.id != "null");
    FUZZ_CHECK(clean.find(*r.id) != std::string::npos);
    const std::string err = json::rpcError(*r.id, "x");
    FUZZ_CHECK(err.find(R"(,"id":)" + *r.id + R"(,"jsonrpc":"2.0"})") != std::string::npos);
    // Where the parser can hold the id, it is the same value.
    if (auto id = json::parse(*r.id)) {
      auto e = json::parse(err);
      FUZZ_CHECK(e && e->is_object() && (*e)["id"] == *id);
    }
  }

  // What the parser reads as an object with one "id" and one "method" at
  // most, the scanner reads the same way.
  if (auto doc = json::parse(text); doc && doc->is_object()) {
    const json::Doc* id = nullptr;
    const json::Doc* method = nullptr;
    int ids = 0, methods = 0;
    for (auto& [k, v] : doc->items()) {
      if (json::keyIs(k, "id")) ++ids, id = &v;
      if (json::keyIs(k, "method")) ++methods, method = &v;
    }
    if (ids <= 1 && methods <= 1) {
      if (method && !method->is_string() && !method->is_null()) {
        FUZZ_CHECK(!r.id && r.method.empty());
      } else {
        FUZZ_CHECK(r.id.has_value() == (id && !id->is_null()));
        if (r.id) {
          auto p = json::parse(*r.id);
          FUZZ_CHECK(p && *p == *id);
        }
        FUZZ_CHECK(r.method == (method && method->is_string() ? method->get<std::string>() : ""));
      }
    }
  }

  // The same bytes as a string id and a method of an otherwise plain request.
  json::Value req = json::Value::object();
  req["id"] = std::string(text);
  req["method"] = "m" + std::string(text);  // an empty method is no request
  req["params"] = json::Value::array({std::string(text)});
  auto q = json::rpcID(json::encode(req));
  FUZZ_CHECK(q.isRequest());
  FUZZ_CHECK(q.method == json::sanitizeUtf8("m" + std::string(text)));
  FUZZ_CHECK(*q.id == json::encode(json::Value(json::sanitizeUtf8(text))));
  return 0;
}

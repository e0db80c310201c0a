// Reading JSON-RPC ids from arbitrary lines: never a crash or a slow input,
// an id is canonical JSON that the error response carries unchanged, and a
// plain request is always recognised as one.
#include <cstdint>
#include <string>

#include "check.h"
#include "json/json.h"
#include "json/rpc.h"

using namespace dudave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = json::rpcID(text);
  if (r.id) {
    auto id = json::parse(*r.id);
    FUZZ_CHECK(id && !id->is_null());
    FUZZ_CHECK(json::encode(json::Value(*id)) == *r.id);
    auto err = json::parse(json::rpcError(*r.id, "x"));
    FUZZ_CHECK(err && err->is_object() && (*err)["id"] == *id);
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

#include "json/rpc.h"

#include "json/json.h"

namespace dudave::json {

namespace {

// Nothing deeper is built while parsing: writing the id back is recursive,
// and a line of nothing but brackets must cost neither the stack nor a
// hundred bytes of tree per byte of text. Real messages do not come near it.
constexpr int MaxIdDepth = 512;

}  // namespace

RpcID rpcID(std::string_view text) {
  bool deep = false;
  Value::parser_callback_t shallow = [&deep](int depth, Value::parse_event_t, Value&) {
    if (depth > MaxIdDepth) deep = true;
    return depth <= MaxIdDepth;
  };
  Value v = Value::parse(sanitizeUtf8(text), shallow, false);
  // A message that was cut is not looked at: a shortened id would answer
  // another request than the one asked.
  if (deep) return {};
  if (!v.is_object()) return {};
  const Value* id = nullptr;
  std::string method;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (keyIs(it.key(), "id")) {
      id = &it.value();
    } else if (keyIs(it.key(), "method")) {
      // null leaves the method unset; any other kind spoils the message.
      std::string m;
      if (!readString(it.value(), m)) return {};
      if (!it.value().is_null()) method = std::move(m);
    }
  }
  RpcID r;
  if (id && !id->is_null()) r.id = encode(*id);
  r.method = std::move(method);
  return r;
}

std::string rpcError(std::string_view id, std::string_view message) {
  return R"({"error":{"code":-32000,"message":)" + encode(Value(std::string(message))) + R"(},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

}  // namespace dudave::json

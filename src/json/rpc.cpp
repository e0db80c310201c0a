#include "json/rpc.h"

#include "json/json.h"

namespace dudave::json {

namespace {

// Only the id is built, and writing it back is recursive: an id nested deeper
// than any real one makes the message unreadable. The rest of the text, a
// tool call's parameters included, is walked through at any depth, so a
// request is answered whatever it carries.
constexpr size_t MaxIdDepth = 512;

}  // namespace

RpcID rpcID(std::string_view text) {
  RpcID r;
  auto st = decodeMembers(
      text, "a JSON-RPC message",
      [](std::string_view key) { return keyIs(key, "id") ? 0 : keyIs(key, "method") ? 1 : -1; },
      [&r](int field, const Doc& v) -> Status {
        if (field == 1) return readString(v, r.method);  // null leaves the method unset
        // The later id wins, a null one included.
        r.id = v.is_null() ? std::nullopt : std::optional<std::string>(encode(Value(v)));
        return {};
      },
      Depths{.text = std::numeric_limits<size_t>::max(), .built = MaxIdDepth + 1});
  // A message that cannot be read is not looked at: a guessed id would
  // answer another request than the one asked.
  if (!st) return {};
  return r;
}

std::string rpcError(std::string_view id, std::string_view message) {
  return R"({"error":{"code":-32000,"message":)" + encode(Value(std::string(message))) + R"(},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

}  // namespace dudave::json

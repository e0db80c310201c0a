// The little of JSON-RPC that the tool bridge and the relay look at: which
// message is a request (an id and a method), and the error response that
// stands in for an answer the application could not give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dudave::json {

struct RpcID {
  // The id's own JSON text, as the sender wrote it (invalid UTF-8 as
  // U+FFFD), so that an answer carries back the very id that was asked: a
  // string stays a string, 1e2 stays 1e2. None when absent or null.
  std::optional<std::string> id;
  std::string method;

  bool isRequest() const { return id && !method.empty(); }
  bool isResponse() const { return id && method.empty(); }
};

// Reads "id" and "method" of one message, member names in any letter case,
// the later duplicate winning. Text that is not a JSON object, or whose
// "method" is not a string, gives neither. Any depth of nesting is read, and
// no number is too large: the id is copied, never converted.
RpcID rpcID(std::string_view text);

// {"error":{"code":-32000,"message":MESSAGE},"id":ID,"jsonrpc":"2.0"} with
// the id text `id` as it is.
std::string rpcError(std::string_view id, std::string_view message);

}  // namespace dudave::json

// Inbound messages and the builders of replies and events. Every inbound "J"
// payload decodes into the envelope Msg; replies and events are finished
// frames.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "json/rpc.h"
#include "os/bufreader.h"
#include "wire/wire.h"

namespace dudave::daemon {

// The envelope every peer's "J" frame shares: its kind, the request's id and
// op, and what the hello roles and the bridges' events carry. The arguments of
// a client's request are its own record, decoded by its entry (requests.h).
struct Msg {
  std::string t;
  int64_t id = 0;
  std::string op;
  std::string ev;
  // The hello's.
  std::string role;
  // A client link that asks for flow control (a person's `term`): its pane
  // waits for it instead of cutting it when it falls behind.
  bool flow = false;
  int64_t protocol = 0;
  std::string pane;
  std::string url;
  // A bridge's "mcp" event: one JSON-RPC message of the agent's.
  std::string data;
};

// Decodes one payload. Null decodes as an empty message; text that is not
// JSON, a value that is not an object, or a member of the wrong kind or out
// of its field's range fails.
Result<Msg> decodeMsg(std::string_view payload);

// Reads a peer's frames until the stream ends or fails, and returns what
// ended it (wire::isEof for a clean end between frames). Each "J" frame that
// decodes goes to `onMsg`, each "D" frame's payload to `onData` when given.
// A frame that fits neither is skipped: one bad frame of a peer ends no link.
Error readMsgs(os::BufReader& reader, const std::function<void(const Msg&)>& onMsg,
               const std::function<void(std::string_view)>& onData = nullptr);
// readMsgs for a link that takes requests: only "req" messages go to
// `onRequest`, each with its payload, from which its arguments are decoded.
Error readRequests(os::BufReader& reader, const std::function<void(const Msg&, std::string_view payload)>& onRequest,
                   const std::function<void(std::string_view)>& onData = nullptr);

// What a request is answered with: the reply's fields, or an error word when
// `error` is not empty. Every handler's outcome becomes a frame in one place,
// replyFrame.
struct Reply {
  json::Value fields;
  std::string error;

  static Reply ok(json::Value fields = json::Value()) { return {std::move(fields), {}}; }
  static Reply fail(std::string word) { return {json::Value(), std::move(word)}; }
};

// res or resErr of the reply.
wire::Bytes replyFrame(int64_t id, const Reply& r);

// {"t":"res","id":id,"ok":true, ...fields} as a "J" frame.
wire::Bytes res(int64_t id, const json::Value& fields = json::Value());
// {"t":"res","id":id,"ok":false,"error":word}.
wire::Bytes resErr(int64_t id, std::string_view word);
// {"t":"ev","ev":name, ...fields}.
wire::Bytes ev(std::string_view name, const json::Value& fields = json::Value());

// The daemon's answer to a bridge's request while no client is attached:
// a JSON-RPC error with the request's id, as the agent wrote it. Nothing for
// a notification, a response, or text that is not a JSON object.
std::optional<std::string> notConnectedReply(std::string_view text);
std::optional<std::string> notConnectedReply(const json::RpcID& rpc);

}  // namespace dudave::daemon

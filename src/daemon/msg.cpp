/*
 * Turns the frames a peer sends into Msg records and builds the frames that go back. Inbound,
 * readFrames takes frames off the stream and sorts them by type, and decodeMsg must accept a JSON
 * payload before the caller's handler sees it, all on the calling thread. Outbound, replies and
 * events alike go through build, so their form is settled in one place. Nothing is kept from one
 * call to the next.
 */
#include "daemon/msg.h"

#include "daemon/requests.h"
#include "json/rpc.h"

namespace dudave::daemon {

namespace {

using json::Doc;
using json::Value;

// Field readers in declared order.
constexpr json::Field<Msg> Fields[] = {
    {"t", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.t); }},
    {"id", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.id); }},
    {"op", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.op); }},
    {"ev", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.ev); }},
    {"role", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.role); }},
    {"protocol", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.protocol); }},
    {"pane", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.pane); }},
    {"data", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.data); }},
    {"flow", [](const Doc& v, Msg& m) -> Status { return json::readBool(v, m.flow); }},
    {"url", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.url); }},
};

}  // namespace

Result<Msg> decodeMsg(std::string_view payload) {
  Msg m;
  // A failure returns at once, so a partly filled m never reaches the caller.
  if (auto st = json::decodeRecord<Msg>(payload, Fields, "a message", m); !st) return fail(st.error());
  // A message is one record to its peers: a value of the wrong kind under
  // any request's key makes the whole frame one that cannot be read,
  // whatever its op, as it always has (a hello carrying "rows":24.5 closes
  // its connection; a "sessions" request carrying one is dropped).
  for (const Request* r : allRequests())
    if (auto st = r->check(payload); !st) return fail(st.error());
  return m;
}

namespace {

// Each "J" frame's payload to `onJson`, each "D" frame's to `onData`.
Error readFrames(os::BufReader& reader, const std::function<void(std::string_view)>& onJson,
                 const std::function<void(std::string_view)>& onData) {
  for (;;) {
    // The payload is lent for the length of the handler's call: f is gone by the next turn, so a
    // handler that keeps the bytes must copy them.
    auto f = wire::read(reader);
    if (!f) return f.error();
    if (f->type == wire::TypeData) {
      if (onData) onData(f->payload);
    } else if (f->type == wire::TypeJson) {
      onJson(f->payload);
    }
  }
}

}  // namespace

Error readMsgs(os::BufReader& reader, const std::function<void(const Msg&)>& onMsg,
               const std::function<void(std::string_view)>& onData) {
  return readFrames(
      reader,
      [&](std::string_view payload) {
        if (auto m = decodeMsg(payload)) onMsg(*m);
      },
      onData);
}

Error readRequests(os::BufReader& reader, const std::function<void(const Msg&, std::string_view payload)>& onRequest,
                   const std::function<void(std::string_view)>& onData) {
  return readFrames(
      reader,
      [&](std::string_view payload) {
        auto m = decodeMsg(payload);
        // m is tested first, since a failed decode has no kind to read.
        if (m && m->t == "req") onRequest(*m, payload);
      },
      onData);
}

namespace {

// Merges `fixed` and `fields` into one object. The map sorts by key and holds each key once:
// res(7, {"conn":3}) is put together as conn, id, ok, t, and a member of `fields` named like a
// fixed one replaces it.
wire::Bytes build(std::initializer_list<std::pair<const std::string, Value>> fixed, const Value& fields) {
  std::map<std::string, Value> all(fixed);
  // Null, the default for `fields`, adds nothing.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) all[it.key()] = it.value();
  Value o = Value::object();
  for (auto& [k, v] : all) o[k] = v;
  return wire::json(o);
}

}  // namespace

wire::Bytes res(int64_t id, const Value& fields) { return build({{"t", "res"}, {"id", id}, {"ok", true}}, fields); }

wire::Bytes resErr(int64_t id, std::string_view word) {
  return build({{"t", "res"}, {"id", id}, {"ok", false}, {"error", std::string(word)}}, Value());
}

// The error word alone decides: when it is set, r.fields is not sent.
wire::Bytes replyFrame(int64_t id, const Reply& r) { return r.error.empty() ? res(id, r.fields) : resErr(id, r.error); }

wire::Bytes ev(std::string_view name, const Value& fields) {
  return build({{"t", "ev"}, {"ev", std::string(name)}}, fields);
}

std::optional<std::string> notConnectedReply(std::string_view text) { return notConnectedReply(json::rpcID(text)); }

std::optional<std::string> notConnectedReply(const json::RpcID& rpc) {
  // Only a request is sure to have an id to answer, so this check comes before the id is read.
  if (!rpc.isRequest()) return std::nullopt;
  return json::rpcError(*rpc.id, "Kelmo is not connected");
}

}  // namespace dudave::daemon

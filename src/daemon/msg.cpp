#include "daemon/msg.h"

#include "json/rpc.h"

namespace dudave::daemon {

namespace {

using json::Doc;
using json::Value;

Status optionalInt(const Doc& v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  int64_t x = 0;
  if (auto st = json::readSigned(v, x); !st) return st;
  out = x;
  return {};
}

// Field readers in declared order.
constexpr json::Field<Msg> Fields[] = {
    {"t", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.t); }},
    {"id", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.id); }},
    {"op", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.op); }},
    {"ev", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.ev); }},
    {"role", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.role); }},
    {"protocol", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.protocol); }},
    {"pane", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.pane); }},
    {"key", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.key); }},
    {"cwd", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.cwd); }},
    {"cols", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.cols); }},
    {"rows", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.rows); }},
    {"since", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.since); }},
    {"env", [](const Doc& v, Msg& m) -> Status { return json::readStringMap(v, m.env); }},
    {"channel", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.channel); }},
    {"path", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.path); }},
    {"data", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.data); }},
    {"mode", [](const Doc& v, Msg& m) -> Status { return optionalInt(v, m.mode); }},
    {"argv", [](const Doc& v, Msg& m) -> Status { return json::readStringList(v, m.argv); }},
    {"timeout_ms", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.timeoutMs); }},
    {"max", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.max); }},
    {"max_bytes", [](const Doc& v, Msg& m) -> Status { return optionalInt(v, m.maxBytes); }},
    {"offsets", [](const Doc& v, Msg& m) -> Status { return json::readIntMap(v, m.offsets); }},
    {"gens", [](const Doc& v, Msg& m) -> Status { return json::readUintMap(v, m.gens); }},
    {"conn", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.conn); }},
    {"force", [](const Doc& v, Msg& m) -> Status { return json::readBool(v, m.force); }},
    {"url", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.url); }},
};

}  // namespace

Result<Msg> decodeMsg(std::string_view payload) {
  Msg m;
  if (auto st = json::decodeRecord<Msg>(payload, Fields, "a message", m); !st) return fail(st.error());
  return m;
}

Error readMsgs(sys::BufReader& reader, const std::function<void(const Msg&)>& onMsg,
               const std::function<void(std::string_view)>& onData) {
  for (;;) {
    auto f = wire::read(reader);
    if (!f) return f.error();
    if (f->type == wire::TypeData) {
      if (onData) onData(f->payload);
    } else if (f->type == wire::TypeJSON) {
      if (auto m = decodeMsg(f->payload)) onMsg(*m);
    }
  }
}

namespace {

wire::Bytes build(std::initializer_list<std::pair<const std::string, Value>> fixed, const Value& fields) {
  std::map<std::string, Value> all(fixed);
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

wire::Bytes replyFrame(int64_t id, const Reply& r) { return r.error.empty() ? res(id, r.fields) : resErr(id, r.error); }

wire::Bytes ev(std::string_view name, const Value& fields) {
  return build({{"t", "ev"}, {"ev", std::string(name)}}, fields);
}

std::optional<std::string> notConnectedReply(std::string_view text) { return notConnectedReply(json::rpcID(text)); }

std::optional<std::string> notConnectedReply(const json::RpcID& rpc) {
  if (!rpc.isRequest()) return std::nullopt;
  return json::rpcError(*rpc.id, "Kelmo is not connected");
}

}  // namespace dudave::daemon

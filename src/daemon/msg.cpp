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
constexpr json::Field<Msg> fields[] = {
    {"t", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.T); }},
    {"id", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.ID); }},
    {"op", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Op); }},
    {"ev", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Ev); }},
    {"role", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Role); }},
    {"protocol", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.Protocol); }},
    {"pane", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Pane); }},
    {"key", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Key); }},
    {"cwd", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Cwd); }},
    {"cols", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.Cols); }},
    {"rows", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.Rows); }},
    {"since", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.Since); }},
    {"env", [](const Doc& v, Msg& m) -> Status { return json::readStringMap(v, m.Env); }},
    {"channel", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.Channel); }},
    {"path", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Path); }},
    {"data", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.Data); }},
    {"mode", [](const Doc& v, Msg& m) -> Status { return optionalInt(v, m.Mode); }},
    {"argv", [](const Doc& v, Msg& m) -> Status { return json::readStringList(v, m.Argv); }},
    {"timeout_ms", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.TimeoutMs); }},
    {"max", [](const Doc& v, Msg& m) -> Status { return json::readSigned(v, m.Max); }},
    {"max_bytes", [](const Doc& v, Msg& m) -> Status { return optionalInt(v, m.MaxBytes); }},
    {"offsets", [](const Doc& v, Msg& m) -> Status { return json::readIntMap(v, m.Offsets); }},
    {"gens", [](const Doc& v, Msg& m) -> Status { return json::readUintMap(v, m.Gens); }},
    {"conn", [](const Doc& v, Msg& m) -> Status { return json::readUnsigned(v, m.Conn); }},
    {"force", [](const Doc& v, Msg& m) -> Status { return json::readBool(v, m.Force); }},
    {"url", [](const Doc& v, Msg& m) -> Status { return json::readString(v, m.URL); }},
};

}  // namespace

Result<Msg> decodeMsg(std::string_view payload) {
  Msg m;
  if (auto st = json::decodeRecord<Msg>(payload, fields, "a message", m); !st) return fail(st.error());
  return m;
}

Error readMsgs(sys::BufReader& reader, const std::function<void(const Msg&)>& onMsg,
               const std::function<void(std::string_view)>& onData) {
  for (;;) {
    auto f = wire::Read(reader);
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
  return wire::JSON(o);
}

}  // namespace

wire::Bytes res(int64_t id, const Value& fields) {
  return build({{"t", "res"}, {"id", id}, {"ok", true}}, fields);
}

wire::Bytes resErr(int64_t id, std::string_view word) {
  return build({{"t", "res"}, {"id", id}, {"ok", false}, {"error", std::string(word)}}, Value());
}

wire::Bytes replyFrame(int64_t id, const Reply& r) {
  return r.error.empty() ? res(id, r.fields) : resErr(id, r.error);
}

wire::Bytes ev(std::string_view name, const Value& fields) {
  return build({{"t", "ev"}, {"ev", std::string(name)}}, fields);
}

std::optional<std::string> notConnectedReply(std::string_view text) { return notConnectedReply(json::rpcID(text)); }

std::optional<std::string> notConnectedReply(const json::RpcID& rpc) {
  if (!rpc.isRequest()) return std::nullopt;
  return json::rpcError(*rpc.id, "Kelmo is not connected");
}

}  // namespace dudave::daemon

#include "daemon/msg.h"

#include <functional>

#include "json/rpc.h"

namespace dudave::daemon {

namespace {

using json::Value;

// Field readers in declared order; each member of the object is matched
// against them without regard to letter case.
struct Field {
  const char* key;
  std::function<Status(const Value&, Msg&)> read;
};

Status optionalInt(const Value& v, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  int64_t x = 0;
  if (auto st = json::readSigned(v, x); !st) return st;
  out = x;
  return {};
}

const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"t", [](const Value& v, Msg& m) { return json::readString(v, m.T); }},
      {"id", [](const Value& v, Msg& m) { return json::readSigned(v, m.ID); }},
      {"op", [](const Value& v, Msg& m) { return json::readString(v, m.Op); }},
      {"ev", [](const Value& v, Msg& m) { return json::readString(v, m.Ev); }},
      {"role", [](const Value& v, Msg& m) { return json::readString(v, m.Role); }},
      {"protocol", [](const Value& v, Msg& m) { return json::readSigned(v, m.Protocol); }},
      {"pane", [](const Value& v, Msg& m) { return json::readString(v, m.Pane); }},
      {"key", [](const Value& v, Msg& m) { return json::readString(v, m.Key); }},
      {"cwd", [](const Value& v, Msg& m) { return json::readString(v, m.Cwd); }},
      {"cols", [](const Value& v, Msg& m) { return json::readUnsigned(v, m.Cols); }},
      {"rows", [](const Value& v, Msg& m) { return json::readUnsigned(v, m.Rows); }},
      {"since", [](const Value& v, Msg& m) { return json::readSigned(v, m.Since); }},
      {"env", [](const Value& v, Msg& m) { return json::readStringMap(v, m.Env); }},
      {"channel", [](const Value& v, Msg& m) { return json::readUnsigned(v, m.Channel); }},
      {"path", [](const Value& v, Msg& m) { return json::readString(v, m.Path); }},
      {"data", [](const Value& v, Msg& m) { return json::readString(v, m.Data); }},
      {"mode", [](const Value& v, Msg& m) { return optionalInt(v, m.Mode); }},
      {"argv", [](const Value& v, Msg& m) { return json::readStringList(v, m.Argv); }},
      {"timeout_ms", [](const Value& v, Msg& m) { return json::readSigned(v, m.TimeoutMs); }},
      {"max", [](const Value& v, Msg& m) { return json::readSigned(v, m.Max); }},
      {"max_bytes", [](const Value& v, Msg& m) { return optionalInt(v, m.MaxBytes); }},
      {"offsets", [](const Value& v, Msg& m) { return json::readIntMap(v, m.Offsets); }},
      {"gens", [](const Value& v, Msg& m) { return json::readUintMap(v, m.Gens); }},
      {"conn", [](const Value& v, Msg& m) { return json::readUnsigned(v, m.Conn); }},
      {"force", [](const Value& v, Msg& m) { return json::readBool(v, m.Force); }},
      {"url", [](const Value& v, Msg& m) { return json::readString(v, m.URL); }},
  };
  return f;
}

}  // namespace

Result<Msg> decodeMsg(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v) return fail(v.error());
  Msg m;
  if (v->is_null()) return m;
  if (!v->is_object()) return fail("json: cannot read a " + std::string(v->type_name()) + " as a message");
  for (auto it = v->begin(); it != v->end(); ++it) {
    for (auto& f : fields()) {
      if (!json::keyIs(it.key(), f.key)) continue;
      if (auto st = f.read(it.value(), m); !st) return fail(st.error().wrap(f.key));
      break;
    }
  }
  return m;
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

std::optional<std::string> notConnectedReply(std::string_view text) {
  auto rpc = json::rpcID(text);
  if (!rpc.isRequest()) return std::nullopt;
  return json::rpcError(*rpc.id, "Kelmo is not connected");
}

}  // namespace dudave::daemon

// Message decoding on arbitrary bytes, and the reply built from what was
// decoded: the reply is a well-formed frame whose JSON decodes back to the
// same values, and a failed reply carries exactly its id and word.
#include <cstdint>
#include <string>

#include "check.h"
#include "daemon/msg.h"

using namespace dudave;

namespace {

// Every field of a decoded message, as a reply's map, under its own key.
json::Value fieldsOf(const daemon::Msg& m) {
  json::Value f = json::object({});
  auto opt = [](const std::optional<int64_t>& x) { return x ? json::Value(*x) : json::Value(nullptr); };
  json::Value env = json::object({}), offsets = json::object({}), gens = json::object({});
  for (auto& [k, v] : m.env) env[k] = v;
  for (auto& [k, v] : m.offsets) offsets[k] = v;
  for (auto& [k, v] : m.gens) gens[k] = v;
  return json::object({{"op", m.op},
                       {"ev", m.ev},
                       {"role", m.role},
                       {"protocol", m.protocol},
                       {"pane", m.pane},
                       {"key", m.key},
                       {"cwd", m.cwd},
                       {"cols", m.cols},
                       {"rows", m.rows},
                       {"since", m.since},
                       {"env", env},
                       {"channel", m.channel},
                       {"path", m.path},
                       {"data", m.data},
                       {"mode", opt(m.mode)},
                       {"argv", m.argv},
                       {"timeout_ms", m.timeoutMs},
                       {"max", m.max},
                       {"max_bytes", opt(m.maxBytes)},
                       {"offsets", offsets},
                       {"gens", gens},
                       {"conn", m.conn},
                       {"force", m.force},
                       {"url", m.url}});
}

std::string_view payloadOf(const wire::Bytes& frame) {
  FUZZ_CHECK(frame.size() >= 5 && frame[4] == wire::TypeJSON);
  auto len = uint32_t(uint8_t(frame[0])) << 24 | uint32_t(uint8_t(frame[1])) << 16 | uint32_t(uint8_t(frame[2])) << 8 |
             uint32_t(uint8_t(frame[3]));
  FUZZ_CHECK(len == frame.size() - 4);
  return std::string_view(frame).substr(5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = daemon::decodeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    FUZZ_CHECK(!m.error().text.empty());
    return 0;
  }

  auto ok = daemon::replyFrame(m->id, daemon::Reply::ok(fieldsOf(*m)));
  auto back = daemon::decodeMsg(payloadOf(ok));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->t == "res" && back->id == m->id);
  FUZZ_CHECK(back->op == m->op && back->ev == m->ev && back->role == m->role && back->protocol == m->protocol);
  FUZZ_CHECK(back->pane == m->pane && back->key == m->key && back->cwd == m->cwd);
  FUZZ_CHECK(back->cols == m->cols && back->rows == m->rows && back->since == m->since);
  FUZZ_CHECK(back->env == m->env && back->channel == m->channel && back->path == m->path);
  FUZZ_CHECK(back->data == m->data && back->mode == m->mode && back->argv == m->argv);
  FUZZ_CHECK(back->timeoutMs == m->timeoutMs && back->max == m->max && back->maxBytes == m->maxBytes);
  FUZZ_CHECK(back->offsets == m->offsets && back->gens == m->gens && back->conn == m->conn);
  FUZZ_CHECK(back->force == m->force && back->url == m->url);

  // The error word is the peer's own text here; it comes back unchanged.
  auto err = daemon::resErr(m->id, m->op);
  auto text = payloadOf(err);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() && parsed->size() == 4);
  FUZZ_CHECK((*parsed)["ok"] == false && (*parsed)["error"] == m->op && (*parsed)["id"] == m->id);
  return 0;
}

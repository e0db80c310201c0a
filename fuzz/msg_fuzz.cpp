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
  for (auto& [k, v] : m.Env) env[k] = v;
  for (auto& [k, v] : m.Offsets) offsets[k] = v;
  for (auto& [k, v] : m.Gens) gens[k] = v;
  return json::object({{"op", m.Op},          {"ev", m.Ev},
                       {"role", m.Role},      {"protocol", m.Protocol},
                       {"pane", m.Pane},      {"key", m.Key},
                       {"cwd", m.Cwd},        {"cols", m.Cols},
                       {"rows", m.Rows},      {"since", m.Since},
                       {"env", env},          {"channel", m.Channel},
                       {"path", m.Path},      {"data", m.Data},
                       {"mode", opt(m.Mode)}, {"argv", m.Argv},
                       {"timeout_ms", m.TimeoutMs}, {"max", m.Max},
                       {"max_bytes", opt(m.MaxBytes)}, {"offsets", offsets},
                       {"gens", gens},        {"conn", m.Conn},
                       {"force", m.Force},    {"url", m.URL}});
}

std::string_view payloadOf(const wire::Bytes& frame) {
  FUZZ_CHECK(frame.size() >= 5 && frame[4] == wire::TypeJSON);
  auto len = uint32_t(uint8_t(frame[0])) << 24 | uint32_t(uint8_t(frame[1])) << 16 |
             uint32_t(uint8_t(frame[2])) << 8 | uint32_t(uint8_t(frame[3]));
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

  auto ok = daemon::replyFrame(m->ID, daemon::Reply::ok(fieldsOf(*m)));
  auto back = daemon::decodeMsg(payloadOf(ok));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->T == "res" && back->ID == m->ID);
  FUZZ_CHECK(back->Op == m->Op && back->Ev == m->Ev && back->Role == m->Role && back->Protocol == m->Protocol);
  FUZZ_CHECK(back->Pane == m->Pane && back->Key == m->Key && back->Cwd == m->Cwd);
  FUZZ_CHECK(back->Cols == m->Cols && back->Rows == m->Rows && back->Since == m->Since);
  FUZZ_CHECK(back->Env == m->Env && back->Channel == m->Channel && back->Path == m->Path);
  FUZZ_CHECK(back->Data == m->Data && back->Mode == m->Mode && back->Argv == m->Argv);
  FUZZ_CHECK(back->TimeoutMs == m->TimeoutMs && back->Max == m->Max && back->MaxBytes == m->MaxBytes);
  FUZZ_CHECK(back->Offsets == m->Offsets && back->Gens == m->Gens && back->Conn == m->Conn);
  FUZZ_CHECK(back->Force == m->Force && back->URL == m->URL);

  // The error word is the peer's own text here; it comes back unchanged.
  auto err = daemon::resErr(m->ID, m->Op);
  auto text = payloadOf(err);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() && parsed->size() == 4);
  FUZZ_CHECK((*parsed)["ok"] == false && (*parsed)["error"] == m->Op && (*parsed)["id"] == m->ID);
  return 0;
}

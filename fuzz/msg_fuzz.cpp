// Envelope decoding on arbitrary bytes, and the reply built from what was
// decoded: the reply is a well-formed frame whose JSON decodes back to the
// same values, and a failed reply carries exactly its id and word.
#include <cstdint>
#include <string>

#include "check.h"
#include "daemon/msg.h"

using namespace dudave;

namespace {

// Every field of a decoded envelope, as a reply's map, under its own key.
json::Value fieldsOf(const daemon::Msg& m) {
  return json::object({{"op", m.op},
                       {"ev", m.ev},
                       {"role", m.role},
                       {"protocol", m.protocol},
                       {"pane", m.pane},
                       {"data", m.data},
                       {"url", m.url}});
}

std::string_view payloadOf(const wire::Bytes& frame) {
  FUZZ_CHECK(frame.size() >= 5 && frame[4] == wire::TypeJson);
  auto len = uint32_t(uint8_t(frame[0])) << 24 | uint32_t(uint8_t(frame[1])) << 16 | uint32_t(uint8_t(frame[2])) << 8 |
             uint32_t(uint8_t(frame[3]));
  FUZZ_CHECK(len == frame.size() - 4);
  return std::string_view(frame).substr(5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = daemon::decodeMsg(input);
  if (!m) {
    FUZZ_CHECK(!m.error().text.empty());
    return 0;
  }

  auto ok = daemon::replyFrame(m->id, daemon::Reply::ok(fieldsOf(*m)));
  auto back = daemon::decodeMsg(payloadOf(ok));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->t == "res" && back->id == m->id);
  FUZZ_CHECK(back->op == m->op && back->ev == m->ev && back->role == m->role && back->protocol == m->protocol);
  FUZZ_CHECK(back->pane == m->pane && back->data == m->data && back->url == m->url);

  // The error word is the peer's own text here; it comes back unchanged.
  auto err = daemon::resErr(m->id, m->op);
  auto text = payloadOf(err);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() && parsed->size() == 4);
  FUZZ_CHECK((*parsed)["ok"] == false && (*parsed)["error"] == m->op && (*parsed)["id"] == m->id);
  return 0;
}

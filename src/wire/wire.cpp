#include "wire/wire.h"

#include <algorithm>
#include <cstring>

namespace dudave::wire {

namespace {

void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// What a payload's buffer starts with before its bytes are there.
constexpr size_t FirstPiece = 64 * 1024;

Error eofError() { return Error{"EOF", 0, ErrorKind::Eof}; }
Error unexpectedEof() { return Error{"unexpected EOF", 0, ErrorKind::UnexpectedEof}; }

}  // namespace

bool isEof(const Error& e) { return e.kind == ErrorKind::Eof; }
bool isTooLarge(const Error& e) { return e.kind == ErrorKind::FrameTooLarge; }

Bytes frame(char type, std::initializer_list<std::string_view> parts) {
  size_t n = 1;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.resize(4 + n);
  putU32(out.data(), static_cast<uint32_t>(n));
  out[4] = type;
  size_t off = 5;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(out.data() + off, p.data(), p.size());
    off += p.size();
  }
  return out;
}

Bytes json(const json::Value& v) { return frame(TypeJson, {json::encode(v)}); }

Bytes data(uint32_t channel, std::string_view data) {
  char ch[4];
  putU32(ch, channel);
  return frame(TypeData, {std::string_view(ch, 4), data});
}

Bytes dataHead(uint32_t channel, size_t n) {
  Bytes h(9, '\0');
  putU32(h.data(), static_cast<uint32_t>(5 + n));
  h[4] = TypeData;
  putU32(h.data() + 5, channel);
  return h;
}

Result<Frm> read(os::BufReader& r) {
  char hdr[4];
  auto n = r.readFull(hdr, 4);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(eofError());
  if (*n < 4) return fail(unexpectedEof());
  uint32_t len = getU32(hdr);
  if (len == 0) return fail("wire: empty frame", 0, ErrorKind::EmptyFrame);
  if (len > MaxFrame) return fail("wire: frame too large", 0, ErrorKind::FrameTooLarge);
  // The type byte is read on its own so that the payload lands in its own
  // buffer without a second copy.
  Frm f;
  auto t = r.readFull(&f.type, 1);
  if (!t) return fail(t.error());
  // The header announced a frame: an end here is inside it, not between
  // frames, and a peer that stops there did not end cleanly.
  if (*t == 0) return fail(unexpectedEof());
  // The buffer grows as the bytes arrive: a header alone must not make us
  // commit the 4 MiB it announces (a hundred such peers would hold 400 MB).
  const size_t want = len - 1;
  size_t have = 0;
  f.payload.resize(std::min<size_t>(want, FirstPiece));
  while (have < want) {
    if (have == f.payload.size()) f.payload.resize(std::min(want, have * 2));
    auto m = r.readFull(f.payload.data() + have, f.payload.size() - have);
    if (!m) return fail(m.error());
    have += *m;
    if (have < f.payload.size()) return fail(unexpectedEof());
  }
  return f;
}

Result<Split> splitData(std::string_view payload) {
  if (payload.size() < 4) return fail("wire: short data frame", 0, ErrorKind::ShortData);
  return Split{getU32(payload.data()), payload.substr(4)};
}

}  // namespace dudave::wire

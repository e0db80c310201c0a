/*
 * Sends a hello and reads its single reply, header then body, through one exact-length reader that
 * spends the same deadline on both. Transport and framing failures come back as errors, an
 * undecodable reply as a default HelloReply. The deadline is not applied to the write.
 */
#include "cmd/hello.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "cmd/serve.h"
#include "os/io.h"
#include "wire/wire.h"

namespace dudave::cmd {

namespace {

// Reads exactly n bytes, each read only once poll says there is something,
// so that the deadline holds however the peer spreads its bytes.
Status readExact(int fd, char* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    // Rounded up, so that a remainder of 0.3 ms polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("i/o timeout", ETIMEDOUT);
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (r < 0 && errno != EINTR) return fail(sysError(errno, "poll"));
    if (r <= 0) continue;
    auto k = os::readSome(fd, buf + got, n - got);
    if (!k) return fail(k.error());
    if (*k == 0) return fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *k;
  }
  return {};
}

}  // namespace

Result<HelloReply> exchangeHello(int fd, const json::Value& hello, Deadline deadline) {
  if (auto st = os::writeAll(fd, wire::json(hello)); !st) {
    // The keeper refuses without reading, then closes, so our write can fail although its answer
    // was sent.
    if (saidNotServing(fd)) return fail(notServing());
    return fail(st.error());
  }
  unsigned char hdr[4];
  if (auto st = readExact(fd, reinterpret_cast<char*>(hdr), 4, deadline); !st) return fail(st.error());
  const uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
  // Past this check the frame holds at least its type byte, which frame[0] below relies on.
  if (len == 0) return fail(notServing());
  if (len > wire::MaxFrame) return fail("wire: frame too large");
  std::string frame(len, '\0');
  if (auto st = readExact(fd, frame.data(), len, deadline); !st) return fail(st.error());

  HelloReply r;
  if (frame[0] != wire::TypeJson) return r;
  auto v = json::parse(std::string_view(frame).substr(1));
  if (!v || !v->is_object()) return r;
  // Filled apart from r, so that a bad "error" after a good "ok": true still returns ok as false.
  HelloReply got;
  for (auto it = v->begin(); it != v->end(); ++it) {
    Status st;
    if (json::keyIs(it.key(), "ok")) st = json::readBool(it.value(), got.ok);
    else if (json::keyIs(it.key(), "error")) st = json::readString(it.value(), got.error);
    if (!st) return r;
  }
  return got;
}

}  // namespace dudave::cmd

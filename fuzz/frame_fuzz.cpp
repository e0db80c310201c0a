// The frame reader on an arbitrary byte stream: every frame it returns is
// exactly the bytes it consumed, a clean end comes only between frames, and
// no length past the limit is ever allocated.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/fd.h"
#include "check.h"
#include "os/bufreader.h"
#include "os/io.h"
#include "wire/wire.h"

using namespace dudave;

namespace {

uint32_t be32(std::string_view s) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sizes the reader's buffer, so that frames straddle its
  // refills at every offset.
  size_t bufSize = data[0] == 0 ? 65536 : data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  UniqueFd fd(memfd_create("frames", MFD_CLOEXEC));
  FUZZ_CHECK(fd.get() >= 0);
  FUZZ_CHECK(os::writeAll(fd.get(), stream).has_value());
  FUZZ_CHECK(lseek(fd.get(), 0, SEEK_SET) == 0);

  os::BufReader r(fd.get(), bufSize);
  size_t off = 0;
  for (;;) {
    auto f = wire::read(r);
    if (!f) {
      auto& e = f.error();
      std::string_view rest = stream.substr(off);
      if (wire::isEof(e)) {
        FUZZ_CHECK(rest.empty());
      } else if (e.kind == dudave::ErrorKind::UnexpectedEof) {
        FUZZ_CHECK(!rest.empty());
        FUZZ_CHECK(rest.size() < 4 || rest.size() < 4 + size_t(be32(rest)));
      } else if (e.kind == dudave::ErrorKind::EmptyFrame) {
        FUZZ_CHECK(rest.size() >= 4 && be32(rest) == 0);
        FUZZ_CHECK(e.text == "wire: empty frame");
      } else if (wire::isTooLarge(e)) {
        FUZZ_CHECK(rest.size() >= 4 && be32(rest) > wire::MaxFrame);
        FUZZ_CHECK(e.text == "wire: frame too large");
      } else {
        FUZZ_CHECK(!"unexpected read error");
      }
      return 0;
    }
    FUZZ_CHECK(f->payload.size() + 1 <= wire::MaxFrame);
    auto built = wire::frame(f->type, {f->payload});
    FUZZ_CHECK(stream.substr(off, built.size()) == built);
    off += built.size();
    if (f->type == wire::TypeData) {
      auto sp = wire::splitData(f->payload);
      FUZZ_CHECK(sp.has_value() == (f->payload.size() >= 4));
      if (sp) FUZZ_CHECK(wire::data(sp->channel, sp->data) == built);
    }
  }
}

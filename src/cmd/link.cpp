#include "cmd/link.h"

#include "cmd/attach.h"
#include "cmd/paths.h"
#include "sys/io.h"

namespace dudave::cmd {

Link::Link(sys::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

Result<Link> Link::toRunning() {
  auto c = connectOwn(sockPath());
  if (!c) return fail(c.error().kind == KindNotOurs ? c.error() : Error{"no daemon running"});
  return Link(std::move(*c));
}

Status Link::send(std::string_view frame) { return sys::writeAll(fd_.get(), frame); }

Result<json::Value> Link::call(json::Value req, const std::function<void(const wire::Frm&)>& other) {
  const int64_t id = nextID_++;
  req["t"] = "req";
  req["id"] = id;
  if (auto st = send(wire::JSON(json::sorted(req))); !st) return fail(st.error());
  for (;;) {
    auto f = next();
    if (!f) {
      if (wire::isEOF(f.error())) return fail("the daemon closed the connection");
      return fail(f.error());
    }
    if (f->type == wire::TypeJSON) {
      auto v = json::parse(f->payload);
      if (v && v->is_object() && v->value("t", "") == "res" && v->value("id", int64_t(0)) == id) return *v;
    }
    if (other) other(*f);
  }
}

Result<json::Value> Link::hello(const std::string& role) {
  auto r = call(json::object({{"op", "hello"}, {"protocol", 1}, {"role", role}}));
  if (!r) return r;
  if (!r->value("ok", false)) return fail(r->value("error", std::string("hello refused")));
  return r;
}

}  // namespace dudave::cmd

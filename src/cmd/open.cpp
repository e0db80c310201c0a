// `dudave open URL`: hands a URL to the application so that the Mac's
// browser opens it. Never starts a daemon; every failure tells the user to
// open the URL by hand and shows it.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "cmd/attach.h"
#include "cmd/entry.h"
#include "cmd/hello.h"
#include "cmd/paths.h"

namespace dudave::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto ConnectTimeout = 2s;
constexpr auto Timeout = 5s;

// The URL as the error line shows it: bytes that a terminal would act on
// (C0 and C1 controls, DEL) or that are not UTF-8 are percent-encoded, as a
// browser would send them, so the line cannot redraw the terminal and the
// text the person copies still opens the same page.
std::string printable(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](unsigned char b) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  };
  for (size_t i = 0; i < url.size();) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // A whole character, or an invalid byte alone.
    const size_t len = json::utf8Len(url, i);
    const size_t n = len == 0 ? 1 : len;
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(url[i + 1]) < 0xA0;
    if (len == 0 || c < 0x20 || c == 0x7f || c1) {
      for (size_t k = 0; k < n; ++k) encode(static_cast<unsigned char>(url[i + k]));
    } else {
      out.append(url.substr(i, n));
    }
    i += n;
  }
  return out;
}

Status handOver(const std::string& url) {
  auto conn = connectOwn(sockPath(), ConnectTimeout);
  if (!conn) return fail("Kelmo is not connected");
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  // The hello is small, but a daemon that reads nothing must not hold us
  // past the deadline either.
  struct timeval tv {
    static_cast<time_t>(std::chrono::seconds(Timeout).count()), 0
  };
  ::setsockopt(conn->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto hello =
      json::object({{"t", "req"}, {"id", 1}, {"op", "hello"}, {"role", "open"}, {"protocol", 1}, {"url", url}});
  auto r = exchangeHello(conn->get(), hello, deadline);
  if (!r) return fail(r.error());
  if (!r->ok) return fail(r->error);
  return {};
}

}  // namespace

Status open(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: dudave open <url>");
  // The connection is closed by the time we say it failed: a daemon that
  // reads our hello later finds us gone and does not pass the URL on.
  auto st = handOver(args[0]);
  if (!st) return fail(st.error().text + " \u2014 open it yourself: " + printable(args[0]));
  return {};
}

}  // namespace dudave::cmd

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
#include "cmd/printable.h"

namespace dudave::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto ConnectTimeout = 2s;
constexpr auto Timeout = 5s;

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
  if (args.size() != 1) return fail(usageOf("open"));
  // The connection is closed by the time we say it failed: a daemon that
  // reads our hello later finds us gone and does not pass the URL on.
  auto st = handOver(args[0]);
  if (!st) return fail(st.error().text + " \u2014 open it yourself: " + printableURL(args[0]));
  return {};
}

}  // namespace dudave::cmd

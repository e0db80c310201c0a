#include "session/state.h"

#include <unistd.h>

namespace dudave::session {

void State::CloseFD() {
  if (FD >= 0) ::close(FD);
  FD = -1;
}

}  // namespace dudave::session

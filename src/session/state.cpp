/*
 * Closes a record's descriptor and forgets it, so a repeated call does nothing.
 */
#include "session/state.h"

#include <unistd.h>

namespace dudave::session {

void Handoff::closeFd() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace dudave::session

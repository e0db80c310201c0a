// Ending every process of a session, wherever in the tree it now stands.
#pragma once

namespace dudave::os {

// Sends SIGKILL to every process whose session id is `sid`, and again to
// any that appear while it works (a member that forked meanwhile), until a
// pass finds none or a few passes have gone by. A session id stays taken
// while any member lives, so `sid` cannot name a stranger's session; each
// process is signalled through a pidfd taken before its session is read,
// so a pid reused meanwhile is never hit. Allocates nothing: the keeper
// calls it.
void killSession(int sid);

}  // namespace dudave::os

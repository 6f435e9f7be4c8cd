// Temporary output files that a run ended by a signal removes.
//
// Outputs are written to a temporary file beside the target and renamed over
// it when complete. When SIGINT, SIGTERM or SIGHUP ends the run first, the
// handler installed here removes every registered temporary file and then
// ends the process with the signal's usual status (the default action is
// restored and the signal raised again). A signal that was ignored when the
// first file was registered (nohup) stays ignored.
#pragma once

#include <string>

namespace velmora {

/// Registers a file to remove on those signals; returns its slot, or -1 when
/// every slot is taken or the path is too long to keep (the file is then
/// simply not removed on a signal).
int registerTemporaryFile(const std::string& path);

/// Forgets a slot (after the file was renamed or removed); -1 does nothing.
void unregisterTemporaryFile(int slot);

}  // namespace velmora

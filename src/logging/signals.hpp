#pragma once
// Ending signals (SIGINT, SIGTERM, SIGHUP): the process still ends by the signal, as a shell
// expects (status 128 + n), but the clean-up registry runs first, so temporary files and folders
// are removed and the terminal gets its echo back.
namespace zarn::logging {

// Blocks the three signals in the calling thread and starts a watcher thread that waits for
// them. Call it first in main, before any other thread starts, so that every thread inherits the
// blocked set and only the watcher receives them. A signal the process inherited as ignored
// stays ignored. Also lets the temporary files of the atomic writers join the registry. Calling
// it again does nothing.
void InstallSignalHandling();

}  // namespace zarn::logging

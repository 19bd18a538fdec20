#pragma once
// Ending signals (SIGINT, SIGTERM, SIGHUP): the process still ends by the signal, as a shell
// expects (status 128 + n), but the clean-up registry runs first, so temporary files and folders
// are removed and the terminal gets its echo back.
namespace zarn::logging {

// Blocks the three signals in the calling thread, for a watcher thread that waits for them. Call
// it first in main, before any other thread starts, so that every thread inherits the blocked
// set and only the watcher receives them. A signal the process inherited as ignored stays
// ignored and is left alone. Also lets the temporary files of the atomic writers join the
// registry, and makes renames into place wait for (or give way to) the watcher. Calling it again
// does nothing.
//
// The watcher itself starts with the first clean-up registered, the first rename into place or
// StartSignalWatcher(): a command that only prints (the version, help, completion) never pays
// for a thread.
void InstallSignalHandling();

// Starts the watcher, for work that may take long or ask the user something. Calling it again
// does nothing.
void StartSignalWatcher();

// Never returns when an ending signal has arrived: the process ends by it (through the watcher,
// when it runs). The entry point calls it last, so that a run interrupted at its end still ends
// by the signal.
void AwaitEndingSignal();

}  // namespace zarn::logging

#pragma once
// Ending signals (SIGINT, SIGTERM, SIGHUP): the process still ends by the signal, as a shell
// expects (status 128 + n), but first the programs it started are ended and waited for (a signal
// sent to the tool alone never reaches them), then the clean-up registry runs, so temporary files
// and folders are removed and the terminal gets its echo back.
namespace zarn::logging {

// Prepares the watcher of the three signals. Call it first in main, before any other thread
// starts. Until the watcher runs, the signals keep their default action (the process ends at
// once, wherever it waits; there is nothing to clean up yet), also when they came blocked from
// the parent. A signal the process inherited as ignored stays ignored and is left alone. Also
// lets the temporary files of the atomic writers join the registry, and makes renames into place
// wait for (or give way to) the watcher. Calling it again does nothing.
//
// The watcher itself starts with the first clean-up registered (before it joins the registry),
// the first rename into place or StartSignalWatcher(): a command that only prints (the version,
// help, completion) never pays for a thread.
void InstallSignalHandling();

// Starts the watcher, for work that may take long or ask the user something: blocks the signals
// in the calling thread, which the watcher and every thread started later inherit, so that only
// the watcher takes them. Call it from the main thread before work starts other threads (a thread
// already running keeps the default action). Calling it again does nothing.
void StartSignalWatcher();

// Never returns when an ending signal has arrived: the process ends by it (through the watcher,
// when it runs). The entry point calls it last, so that a run interrupted at its end still ends
// by the signal.
void AwaitEndingSignal();

}  // namespace zarn::logging

#pragma once
// The fixed start-up order. Each subsystem registers the step that builds its package-level table
// (from one explicit start-up routine, never from static initialisers, which a static-library
// link may drop); RunStartup runs the registered steps once, in the order of StartupStep, and a
// step that nobody registered is simply skipped.
#include <functional>

namespace zarn::cli {

enum class StartupStep {
  Libraries,         // process-wide initialisation of the C libraries (before any thread)
  DependencyMaps,    // empty dependency-resolution maps
  EmbeddedFiles,     // embedded-file table and its tree (built on first use)
  CommandMapCreate,  // empty command map
  ErrorCodeTables,   // the two error-code tables (built on first use)
  CamelingRegex,     // word pattern for camel-casing
  SchemaVersionMap,  // descriptor schema version -> embedded schema
  HelpTexts,         // long help texts, read when the tree is built
  CommandMapFill,    // every dispatch key with its handler, at the first dispatch
  DeviceAccess,      // the API-prefix probe and token refresh that the dispatcher runs
  GatewaySetUp,      // the gateway set-up that the dispatcher runs before a gateway command
  FstypeSets,        // root-file-system type sets (built on first use)
  GlobalLogger,      // the global logger: level 6, JSON report, standard output
  ZarnFiles,         // the package-level file names
};

// Registers (or replaces) the routine of one step.
void RegisterStartupStep(StartupStep step, std::function<void()> fn);
// Runs every registered step in order; later calls do nothing.
void RunStartup();
// Registers the steps of the foundation: the global logger. The entry point calls it (and the
// other subsystems' registrations) before RunStartup.
void RegisterFoundationSteps();
// Forgets the registered steps and the done mark (tests only).
void ResetStartupForTest();

}  // namespace zarn::cli

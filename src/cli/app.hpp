#pragma once
// The tool's entry point: start-up steps, configuration, the command tree, one run.

namespace zarn::cli {

int Main(int argc, char** argv);

}  // namespace zarn::cli

#pragma once
// Runs one step as the entry point runs a command: an exit that the step throws becomes the
// status, so a test tells a step that returned its error (status 0) from one that ended the
// command; what the step printed is captured.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "logging/outcome.hpp"
#include "util/error.hpp"

namespace zarn::support {

struct StepRun {
  int status = -1;  // 0 when the step returned
  util::Error err;  // what it returned
  std::string out;  // standard output
};

inline StepRun RunStep(const std::function<util::Error()>& step) {
  StepRun r;
  ::testing::internal::CaptureStdout();
  r.status = logging::RunToExit([&] {
    r.err = step();
    return 0;
  });
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

}  // namespace zarn::support

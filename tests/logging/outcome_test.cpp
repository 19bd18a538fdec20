#include "logging/outcome.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"

namespace zarn::logging {
namespace {

class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLog();
    SetNonInteractiveMode(false);
  }
  void TearDown() override {
    ResetLog();
    SetNonInteractiveMode(false);
  }
  // Makes an error on a fresh logger of that level and mode; printed gets what it printed.
  static util::Error makeIn(Level level, bool nonInteractive, const std::function<util::Error()>& make,
                            std::string& printed) {
    ResetLog();
    Log().SetLevel(level);
    SetNonInteractiveMode(nonInteractive);
    testing::internal::CaptureStdout();
    util::Error err = make();
    printed = testing::internal::GetCapturedStdout();
    return err;
  }
};

// What each kind prints when it is made, by level and mode, what comes back and the status it
// gives: a refusal's line from level 2 on (status 1; a quieter step hides the line, not the
// refusal), and an unexpected error's (status 255). Making one leaves the report's "success" as it
// was: the dispatcher fails it from the error.
TEST_F(OutcomeTest, KindsPrintWhenMadeAndGiveTheirStatus) {
  struct Case {
    const char* name;
    Level level;
    bool nonInteractive;
    std::function<util::Error()> make;
    std::string printed;
    std::string text;
    int status;
    bool ends;  // the command is over
  };
  const auto refuse = [] { return Refuse(LineOf("Error: stop", 2)); };
  const auto unexpected = [] { return FailUnexpected(util::Error::New("boom")); };
  const std::vector<Case> cases = {
      {"refusal", 6, false, refuse, "Error: stop 2\n", "Error: stop 2", 1, true},
      {"refusal at level 2", 2, false, refuse, "Error: stop 2\n", "Error: stop 2", 1, true},
      {"refusal below level 2 is still a refusal", 1, false, refuse, "", "Error: stop 2", 1, true},
      {"refusal in the report", 6, true, refuse, "", "Error: stop 2", 1, true},
      {"unexpected", 6, false, unexpected, "Error processing command :  boom\n", "boom", 255, true},
      {"unexpected at level 2 is silent", 2, false, unexpected, "", "boom", 255, true},
      {"unexpected in the report", 6, true, unexpected, "", "boom", 255, true},
      {"no error", 6, false, [] { return FailUnexpected(util::Error()); }, "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    util::Error err = makeIn(c.level, c.nonInteractive, c.make, printed);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ExitStatusOf(err), c.status);
    EXPECT_EQ(EndsCommand(err), c.ends);
    EXPECT_TRUE(Log().NewEntry()->Success);
  }
}

// A line of values is joined as the report joins every message; beside an element of the
// caller's own it is a debug message, not a second error.
TEST_F(OutcomeTest, TheReportHoldsTheLineInTheNonInteractiveForm) {
  SetNonInteractiveMode(true);
  (void)Refuse(LineOf("Error: stop", 2));  // the report is what is looked at
  (void)Refuse(LineOf("Error: beside", 3), ShownAs::ElementMade);
  (void)FailUnexpected(util::Error::New("boom"));
  const auto entry = Log().NewEntry();
  ASSERT_EQ(entry->Details.size(), 1u);
  EXPECT_EQ(entry->Details[0]->Messages, (std::vector<nlohmann::json>{{{"error", "Error: stop2"}, {"details", ""}}}));
  EXPECT_EQ(entry->DebugMessages, (std::vector<std::string>{"Error: beside3", "Error processing command : boom"}));
}

// In interactive mode a line meant for standard error goes there alone.
TEST_F(OutcomeTest, ALineForStandardErrorIsPrintedThere) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const util::Error err = Refuse("Cannot serve\n", ShownAs::ErrorStream);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot serve\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.Is<Refused>());
  EXPECT_EQ(err.Text(), "Cannot serve");
}

// A refusal line is printed as it is in interactive mode, from level 2 on; in non-interactive mode
// it is the report's error instead (standard output stays the report's). An unshown refusal is
// shown once, by ShowRefusal.
TEST_F(OutcomeTest, ARefusalLineIsPrintedOrTheReportsError) {
  struct Case {
    const char* name;
    Level level;
    bool nonInteractive;
    std::function<util::Error()> make;
    std::string printed;
    bool inReport;
    bool stepKind;  // a StepRefused: the command went on to its end
  };
  const auto refused = [] { return Refuse("No such thing\n"); };
  const auto step = [] { return Refuse<StepRefused>("No such thing\n"); };
  const auto unshown = [] { return ShowRefusal(util::Error::Make<UnshownRefusal>("No such thing")); };
  const std::vector<Case> cases = {
      {"refused", 6, false, refused, "No such thing\n", false, false},
      {"refused quietly at level 1", 1, false, refused, "", false, false},
      {"refused in the report", 6, true, refused, "", true, false},
      {"refused quietly in the report at level 1", 1, true, refused, "", false, false},
      {"a step refused", 6, false, step, "No such thing\n", false, true},
      {"a step refused in the report", 6, true, step, "", true, true},
      {"a line without its end", 6, false, [] { return Refuse<StepRefused>("No such thing"); }, "No such thing", false,
       true},
      {"unshown, shown", 6, false, unshown, "No such thing\n", false, false},
      {"unshown, shown in the report", 6, true, unshown, "", true, false},
  };
  const nlohmann::json element = {
      {"error_code", 0},
      {"context", nlohmann::json::object()},
      {"error_messages", nlohmann::json::array({{{"error", "No such thing"}, {"details", ""}}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    util::Error err = makeIn(c.level, c.nonInteractive, c.make, printed);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(err.Text(), "No such thing");
    EXPECT_TRUE(err.Is<Refused>());
    EXPECT_FALSE(err.Is<UnshownRefusal>());
    EXPECT_EQ(err.Is<StepRefused>(), c.stepKind);
    EXPECT_EQ(ExitStatusOf(err), 1);
    auto report = FormatReport(*Log().NewEntry());
    ASSERT_TRUE(report.ok());
    const auto parsed = nlohmann::json::parse(*report);
    EXPECT_TRUE(parsed["success"].get<bool>()) << "the dispatcher fails the report from the error";
    EXPECT_EQ(parsed["errors"], c.inReport ? nlohmann::json::array({element}) : nlohmann::json::array());
    if (c.inReport) {
      // The dispatcher names nothing more in a report that holds the line.
      NameFailureInReport(err);
      EXPECT_EQ(Log().NewEntry()->Details.size(), 1u);
    }
  }
  // Any other error goes through ShowRefusal as it is, printing nothing.
  ResetLog();
  SetNonInteractiveMode(false);
  testing::internal::CaptureStdout();
  const util::Error shown = Refuse("said\n");
  EXPECT_EQ(ShowRefusal(shown).As<Refused>(), shown.As<Refused>());
  EXPECT_FALSE(ShowRefusal(util::Error()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "said\n");
}

// A step's refusal or unexpected error goes through FailUnexpected as it came, printed once.
TEST_F(OutcomeTest, FailUnexpectedHandsAnEndedCommandUpAsItIs) {
  testing::internal::CaptureStdout();
  const util::Error refused = Refuse("said\n");
  const util::Error unexpected = FailUnexpected(util::Error::New("boom"));
  (void)testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const util::Error againRefused = FailUnexpected(refused);
  const util::Error againUnexpected = FailUnexpected(unexpected);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(againRefused.Is<Refused>());
  EXPECT_EQ(againRefused.Text(), "said");
  EXPECT_TRUE(againUnexpected.Is<Unexpected>());
  EXPECT_EQ(againUnexpected.Text(), "boom");
}

// Start-up's check ends the process with a kind's own status and does not print it again; any
// other error ends as unexpected.
TEST_F(OutcomeTest, CheckEndsWithTheKindsStatusWithoutPrintingItAgain) {
  struct Case {
    const char* name;
    std::function<util::Error()> make;
    int status;  // -1: it returns
    std::string out;
  };
  const std::vector<Case> cases = {
      {"refusal", [] { return Refuse("said\n"); }, 1, ""},
      {"unexpected", [] { return FailUnexpected(util::Error::New("boom")); }, 255, ""},
      {"other error", [] { return util::Error::New("plain"); }, 255, "Error processing command :  plain\n"},
      {"none", [] { return util::Error(); }, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    util::Error err = c.make();
    (void)testing::internal::GetCapturedStdout();
    int status = -1;
    testing::internal::CaptureStdout();
    try {
      check(err);
    } catch (const ExitRequest& e) {
      status = e.Status();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace zarn::logging

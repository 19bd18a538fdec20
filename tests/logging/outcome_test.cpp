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
// gives: a refusal's line from level 2 on (status 1), and check's (status 255). Making one leaves
// the report as it was: the dispatcher fails it from the error.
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
  const auto refuse = [] { return Refuse(util::Error::New("own error"), "Error: stop", 2); };
  const auto unexpected = [] { return FailUnexpected(util::Error::New("boom")); };
  const std::vector<Case> cases = {
      {"refusal", 6, false, refuse, "Error: stop 2\n", "Error: stop 2", 1, true},
      {"refusal at level 2", 2, false, refuse, "Error: stop 2\n", "Error: stop 2", 1, true},
      {"refusal below level 2 is the caller's error", 1, false, refuse, "", "own error", 1, false},
      {"refusal in the report", 6, true, refuse, "", "Error: stop 2", 1, true},
      {"refusal printed by the caller", 6, false, [] { return NewRefused("said"); }, "", "said", 1, true},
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

TEST_F(OutcomeTest, TheReportHoldsTheLineInTheNonInteractiveForm) {
  SetNonInteractiveMode(true);
  (void)Refuse(util::Error(), "Error: stop", 2);  // the report is what is looked at
  (void)FailUnexpected(util::Error::New("boom"));
  EXPECT_EQ(Log().NewEntry()->DebugMessages,
            (std::vector<std::string>{"Error: stop2", "Error processing command : boom"}));
}

// A refusal line is printed as it is in interactive mode, at every level; in non-interactive mode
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
    bool failedKind;  // a Failed: the command went on to its end
  };
  const auto refused = [] { return PrintRefused("No such thing\n"); };
  const auto unshown = [] { return ShowRefusal(util::Error::Make<UnshownRefusal>("No such thing")); };
  const std::vector<Case> cases = {
      {"refused", 6, false, refused, "No such thing\n", false, false},
      {"refused at level 0", 0, false, refused, "No such thing\n", false, false},
      {"refused in the report", 6, true, refused, "", true, false},
      {"refused in the report at level 0", 0, true, refused, "", true, false},
      {"failed", 6, false, [] { return PrintFailed("No such thing\n"); }, "No such thing\n", false, true},
      {"failed in the report", 6, true, [] { return PrintFailed("No such thing\n"); }, "", true, true},
      {"a line without its end", 6, false, [] { return PrintFailed("No such thing"); }, "No such thing", false, true},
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
    EXPECT_EQ(err.Is<Failed>(), c.failedKind);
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
  const util::Error shown = PrintRefused("said\n");
  EXPECT_EQ(ShowRefusal(shown).As<Refused>(), shown.As<Refused>());
  EXPECT_FALSE(ShowRefusal(util::Error()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "said\n");
}

// A step's refusal or unexpected error goes through FailUnexpected as it came, printed once.
TEST_F(OutcomeTest, FailUnexpectedHandsAnEndedCommandUpAsItIs) {
  testing::internal::CaptureStdout();
  const util::Error refused = NewRefused("said");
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

// A caller that still goes through check ends the command with a kind's own status and does not
// print it again; any other error ends as unexpected.
TEST_F(OutcomeTest, CheckEndsWithTheKindsStatusWithoutPrintingItAgain) {
  struct Case {
    const char* name;
    std::function<util::Error()> make;
    int status;  // -1: it returns
    std::string out;
  };
  const std::vector<Case> cases = {
      {"refusal", [] { return NewRefused("said"); }, 1, ""},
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

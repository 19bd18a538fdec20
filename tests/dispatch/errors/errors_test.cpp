/*
 * Checks the texts and types of the dispatcher's errors, the message made from a server's 500
 * reply, and how the logging outcome helpers treat a device's 401. The first two tests are tables:
 * each row builds an error and reads it back through Text, Is and As, so wording and type are
 * checked apart. The last test works on the shared log, which it resets before and after.
 */
#include "dispatch/errors.hpp"

#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"

namespace zarn::dispatch {
namespace {

TEST(ErrorKinds, TextsAndKinds) {
  struct Case {
    const char* name;
    util::Error err;
    std::string text;
    // At most one of these is true in a row. The plain text row has the authentication error's
    // exact wording and all four false, so a kind must come from the type and not from the text.
    bool auth, portal, token, server;
  };
  const std::vector<Case> cases = {
      {"authentication", NewAuthenticationError(), "Cannot authenticate with Velk. Recheck your credentials.", true,
       false, false, false},
      {"portal", NewVundPortalAuthneticationError(), "Cannot authenticate with Vundportal. Recheck your credentials.",
       false, true, false, false},
      {"access token", NewAccessTokenError(), "Invalid Access token. Please retry! ", false, false, true, false},
      {"server 500", NewServer500Error(500, "text/plain", "oops"), "Error. Server returned 500", false, false, false,
       true},
      {"plain text error", util::Error::New("Cannot authenticate with Velk. Recheck your credentials."),
       "Cannot authenticate with Velk. Recheck your credentials.", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.Is<AuthenticationError>(), c.auth);
    EXPECT_EQ(c.err.Is<VundPortalAuthneticationError>(), c.portal);
    EXPECT_EQ(c.err.Is<AccessTokenError>(), c.token);
    EXPECT_EQ(c.err.Is<Server500Error>(), c.server);
  }
}

TEST(Server500Error, TextFromReply) {
  struct Case {
    const char* name;
    std::string contentType, body, text;
  };
  // The body is added only for the bare content type application/json, indented by one space a
  // level. A body that cannot be parsed leaves the parser's complaint in its place.
  // 12345678901234567890 is beyond a signed 64-bit integer and would lose digits as a double, so
  // it shows that numbers are not rounded.
  const std::vector<Case> cases = {
      {"json object re-encoded sorted", "application/json", R"({"b":1,"a":[2]})",
       "Error. Server returned 500\n{\n \"a\": [\n  2\n ],\n \"b\": 1\n}"},
      {"charset parameter shows first line only", "application/json; charset=utf-8", R"({"b":1})",
       "Error. Server returned 500"},
      {"empty body", "application/json", "", "Error. Server returned 500\nEOF"},
      {"not json", "application/json", "<html>",
       "Error. Server returned 500\ninvalid character '<' looking for "
       "beginning of value"},
      {"cut short", "application/json", "{\"a\":", "Error. Server returned 500\nunexpected EOF"},
      {"big integers keep their digits", "application/json", R"({"id":12345678901234567890,"m":"<x>"})",
       "Error. Server returned 500\n{\n \"id\": 12345678901234567890,\n \"m\": \"\\u003cx\\u003e\"\n}"},
      {"only the first value", "application/json", "[true] trailing", "Error. Server returned 500\n[\n true\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = NewServer500Error(500, c.contentType, c.body);
    EXPECT_EQ(err.Text(), c.text);
    const auto* s = err.As<Server500Error>();
    // Fatal, because the checks below go through the pointer. They expect the reply as it was
    // received, even where the text shows it re-encoded.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Status(), 500);
    EXPECT_EQ(s->ContentType(), c.contentType);
    EXPECT_EQ(s->Body(), c.body);
  }
}

// A device's 401 is the dispatcher's: it ends the step, and neither the step's refusal keeping
// nor the unexpected mapping touch it (nothing printed, the same error back). The other 401s
// are the commands' own.
TEST(ErrorKinds, A401IsHandedUpUntouched) {
  logging::ResetLog();
  logging::Log().SetLevel(6);
  const util::Error auth = NewAuthenticationError();
  testing::internal::CaptureStdout();
  const util::Error mapped = logging::FailUnexpected(auth);
  logging::KeptFailure<logging::StepRefused> kept;
  const util::Error passed = kept.Keep(auth);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // As gives a pointer, so this asks for the very same error object and not for one with equal
  // text.
  EXPECT_EQ(mapped.As<AuthenticationError>(), auth.As<AuthenticationError>());
  EXPECT_EQ(passed.As<AuthenticationError>(), auth.As<AuthenticationError>());
  EXPECT_FALSE(kept.Kept());
  EXPECT_TRUE(logging::EndsCommand(auth));
  EXPECT_FALSE(logging::ShownWhenMade(auth));
  EXPECT_EQ(logging::ExitStatusOf(auth), 1);
  for (const util::Error& other : {NewVundPortalAuthneticationError(), NewAccessTokenError()}) {
    SCOPED_TRACE(other.Text());
    EXPECT_FALSE(logging::EndsCommand(other));
  }
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::dispatch

// The messaging topic commands over REST: creation, deletion and the publish.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

// The name "a/b c" holds both a slash and a space, so it shows the escaping: it must travel as
// a%2Fb%20c, since a bare slash would split it into two path segments.
TEST(Topics, CreateSendsTheTopicAsOneSegmentAndPrintsTheReply) {
  GatewayEnv g;
  g.gateway().On("POST", "*", Reply::Json(201, R"({"name":"a/b c"})"));
  Outcome o = g.Run({"service", "infrastructure", "messaging", "topics", "create", "a/b c"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "Sending HTTP request to  -  " + g.URL("topics/a%2Fb%20c") +
                       "\nSuccessfully added Topic\n{\"name\":\"a/b c\"}\n");
  auto reqs = g.gateway().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, GatewayEnv::Path("topics/a%2Fb%20c"));
  // The topic travels in the path alone; the body stays empty although the content type says JSON.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + testing::GATEWAY_TOKEN);
}

TEST(Topics, CreateRefusalsFollowTheConvention) {
  GatewayEnv g;
  struct Case {
    Reply reply;
    std::string token;  // stored afterwards
    std::string out;    // after the line of the URL
  };
  // A status in the 2xx range is not enough: 202 is refused just as 409 is, while 401 has its own
  // text and empties the stored token.
  for (const auto& c : std::vector<Case>{
           {Reply::Status(401), "", "Bearer Access token is invalid\nPlease retry the same function\n"},
           {Reply::Json(409, R"({"e":1})"), testing::GATEWAY_TOKEN, "Error processing command. Server returned  409\n"},
           {Reply::Json(202, "{}"), testing::GATEWAY_TOKEN, "Error processing command. Server returned  202\n"},
       }) {
    SCOPED_TRACE(c.reply.status);
    // Each round starts from a fresh profile, because the 401 round leaves the stored token empty
    // and the 409 round expects to find one.
    g.env().WriteConfig(g.Config());
    g.gateway().On("POST", "*", c.reply);
    Outcome o = g.Run({"service", "infrastructure", "messaging", "topics", "create", "t"});
    EXPECT_EQ(o.status, 1);
    // A refusal's status line, and the 401 lines, are the report's error; after a 401 only the
    // URL is printed.
    if (c.token.empty()) {
      // The first newline is also the last character, so the output is a single line.
      EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    }
    // The report's error carries no final newline, so it is cut from the expected text; the two
    // 401 lines form one error with a newline inside.
    EXPECT_EQ(o.errors.empty() ? "" : o.errors[0], c.out.substr(0, c.out.size() - 1)) << o.report.dump();
    EXPECT_EQ(o.out.find("Successfully"), std::string::npos);
    EXPECT_EQ(g.StoredToken(), c.token);
  }
}

TEST(Topics, PublishTakesTheFileBeforeTheInlineText) {
  GatewayEnv g;
  g.gateway().On("POST", "*", Reply::Json(200, R"({"ok":1})"));
  const std::string file = g.env().home() + "/msg.json";
  fakes::WriteTestFile(file, "{\"from\":\"file\"}\n");
  // Both inputs are given at once, so the body that arrives tells which one won.
  Outcome o = g.Run({"service", "infrastructure", "messaging", "topics", "publish", "--file", file, "{\"x\":1}"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "Sending https request to  " + g.URL("topics/publish/") + "\nSuccessfully added the  publish\n");
  auto reqs = g.gateway().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, GatewayEnv::Path("topics/publish/"));
  // The file goes out byte for byte, its final newline included.
  EXPECT_EQ(reqs[0].body, "{\"from\":\"file\"}\n");

  // Forgets the first publish, so that the check for no requests below sees the second run alone.
  g.gateway().ClearRequests();
  o = g.Run({"service", "infrastructure", "messaging", "topics", "publish"});
  EXPECT_EQ(o.status, 1);
  // The URL line comes out before the input is checked, so it shows even though nothing is sent.
  device::testing::ExpectRefusedWith(o, "Please specify a filename or enter the json input\n",
                                     "Sending https request to  " + g.URL("topics/publish/") + "\n");
  EXPECT_TRUE(g.gateway().Requests().empty());
}

TEST(Topics, DeleteLinesAndNotFound) {
  GatewayEnv g;
  g.gateway().On("DELETE", "*", Reply::Status(204));
  Outcome o = g.Run({"service", "infrastructure", "messaging", "topics", "delete", "t1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Url is  " + g.URL("topics/t1") + "\nSuccessfully Deleted  delete   t1\n");
  // The same method and pattern again: from here on the 404 answers in place of the 204.
  g.gateway().On("DELETE", "*", Reply::Status(404));
  o = g.Run({"service", "infrastructure", "messaging", "topics", "delete", "t1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Url is  " + g.URL("topics/t1") + "\n");
  // Comparing the whole vector also proves that the 404 yields exactly one error.
  EXPECT_EQ(o.errors, std::vector<std::string>{"Error. App t1 not found!"});
}

}  // namespace
}  // namespace zarn::platform

// The payload files of every command that sends one: the activation of applications and
// services, the bridge and network documents and the object-store policy. Their bound and how a
// refused one is shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/gateway_fixture.hpp"

namespace zarn::device {
namespace {

using platform::testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

// Everything a non-interactive run shows: standard output, then the report's errors and warnings
// as lines (the refusal line is an error, the warning of a payload sent all the same a warning).
std::string seen(const Outcome& o) {
  std::string all = testing::Shown(o);
  if (o.report.is_object()) {
    for (const auto& w : o.report["warnings"]) all += w.get<std::string>() + "\n";
  }
  return all;
}

const std::string REFUSAL = "The contents of Payload file doesn't seem to be valid JSON! \n ";

struct PayloadCommand {
  std::vector<std::string> args;
  bool gateway;      // the request goes to the gateway
  bool sentInvalid;  // a payload that is no JSON object is sent all the same, after the warning
  int tooLarge;      // the exit status of a file above the bound
};

std::vector<PayloadCommand> payloadCommands(const std::string& file) {
  return {
      {{"application", "activate", "--payload", file, "a1"}, false, false, 1},
      {{"service", "activate", "--payload", file, "s1"}, false, false, 1},
      {{"platform", "network", "bridge", "create", file}, false, false, 255},
      {{"platform", "network", "bridge", "edit", "b1", file}, false, false, 255},
      {{"platform", "network", "setconfig", file}, false, false, 255},
      {{"platform", "network", "setdefaultnetwork", file}, false, false, 255},
      {{"service", "objectstore", "policy", "create", "--payload", file}, true, true, 255},
  };
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

size_t requestCount(GatewayEnv& g) { return g.device().Requests().size() + g.gateway().Requests().size(); }

// An invalid payload shows its first 4 KiB at most, never a character cut in two.
TEST(PayloadFiles, AnInvalidOneShowsItsFirst4KiB) {
  GatewayEnv g;
  for (const char* method : {"POST", "PUT"}) g.device().On(method, "*", Reply::Json(200, "{}"));
  g.OnAny(Reply::Json(201, "{}"));
  const std::string file = g.env().home() + "/payload.json";
  const std::string x4095(4095, 'x');
  struct Text {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Text> texts = {
      {"4 KiB", x4095 + "y", x4095 + "y"},
      {"one byte more", x4095 + "yz", x4095 + "y\u2026"},
      {"a character across the bound", x4095 + "\u00e9" + "z", x4095 + "\u2026"},
      {"a large file", x4095 + std::string(1 << 20, 'y'), x4095 + "y\u2026"},
  };
  for (const auto& t : texts) {
    fakes::WriteTestFile(file, t.text);
    for (const auto& c : payloadCommands(file)) {
      SCOPED_TRACE(std::string(t.name) + ": " + joined(c.args));
      g.device().ClearRequests();
      g.gateway().ClearRequests();
      Outcome o = g.Run(c.args);
      EXPECT_NE(seen(o).find(REFUSAL + t.shown + " \n"), std::string::npos) << seen(o).substr(0, 300);
      if (t.text.size() > 4096) {
        EXPECT_EQ(seen(o).find(t.text.substr(0, 4097)), std::string::npos) << "nothing more is shown";
      }
      if (c.sentInvalid) {
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(g.gateway().Requests().size(), 1u);
        EXPECT_EQ(g.gateway().Requests()[0].body, t.text) << "sent whole";
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(requestCount(g), 0u);
        EXPECT_TRUE(testing::ReportHas(o.report, "Invalid payload! Not valid JSON")) << o.report.dump();
      }
    }
  }
}

// A file above 64 MiB is refused before it is read; one of 64 MiB is read.
TEST(PayloadFiles, AFileAbove64MiBIsRefusedUnread) {
  GatewayEnv g;
  const std::string file = g.env().home() + "/payload.json";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{}", 2), 2);
  ASSERT_EQ(::ftruncate(fd, (off_t{64} << 20) + 1), 0);
  ASSERT_EQ(::close(fd), 0);
  for (const auto& c : payloadCommands(file)) {
    SCOPED_TRACE(joined(c.args));
    Outcome o = g.Run(c.args);
    EXPECT_EQ(o.status, c.tooLarge) << o.out;
    EXPECT_EQ(seen(o).find(REFUSAL), std::string::npos) << "nothing of it is shown";
    EXPECT_EQ(requestCount(g), 0u);
    EXPECT_TRUE(testing::ReportHas(o.report, "read " + file + ": larger than 64 MiB; a payload is one file"))
        << o.report.dump();
  }

  // At the bound the file is read, and refused for what it holds (zero bytes after the object).
  ASSERT_EQ(::truncate(file.c_str(), off_t{64} << 20), 0);
  Outcome o = g.Run({"platform", "network", "setconfig", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(seen(o).find(REFUSAL + "{}"), std::string::npos) << seen(o).substr(0, 300);
  EXPECT_EQ(requestCount(g), 0u);
}

}  // namespace
}  // namespace zarn::device

// Events, error records and their statistics: the query sequences of the walks, the paging
// prompt, the plain form and the local time of the time stamps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/records.hpp"
#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

const std::string PROMPT =
    "Press enter to list more records, or record number to see details about the record, or q to quit: ";
const std::string RULE = std::string(89, '=') + "\n";

// Local time of Europe/Berlin while the test runs.
class BerlinTime {
 public:
  BerlinTime() {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  ~BerlinTime() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string recordJson(int64_t seq) {
  return R"({"details":"d","message":"m)" + std::to_string(seq) + R"(","sequence_number":)" + std::to_string(seq) +
         R"(,"type":"ERROR","timestamp_str":"t)" + std::to_string(seq) + R"("})";
}

std::string pageJson(const std::vector<int64_t>& seqs) {
  std::string body = R"({"host_id":"h","last_timestamp":1.5,"total":)" + std::to_string(seqs.size()) + R"(,"errors":[)";
  for (size_t i = 0; i < seqs.size(); ++i) body += (i ? "," : "") + recordJson(seqs[i]);
  return body + "]}";
}

std::string printed(int64_t seq) {
  return "Record: " + std::to_string(seq) + "\nERROR\tt" + std::to_string(seq) + "\tm" + std::to_string(seq) + "\n";
}

std::string printedRange(int64_t from, int64_t to) {
  std::string out;
  for (int64_t s = from; from <= to ? s <= to : s >= to; s += from <= to ? 1 : -1) out += printed(s);
  return out;
}

// A journal of records 1 to last, answering pages as the device does: oldest first from a
// sequence number, newest first below a bound (in ascending order, which the tool sorts).
fakes::Route journal(int64_t last) {
  return [last](const fakes::RecordedRequest& r) {
    auto num = [&](const char* name, int64_t dflt) {
      std::string v = r.Param(name);
      return v.empty() ? dflt : static_cast<int64_t>(std::stoll(v));
    };
    std::vector<int64_t> seqs;
    const int64_t count = num("count", 10);
    if (!r.Param("from_sequence_number").empty() && r.Param("to_sequence_number").empty()) {
      for (int64_t s = std::max<int64_t>(1, num("from_sequence_number", 1)); s <= last && (int64_t)seqs.size() < count;
           ++s) {
        seqs.push_back(s);
      }
    } else {
      const int64_t hi = std::min(last, num("to_sequence_number", last));
      const int64_t lo = num("from_sequence_number", 1);
      for (int64_t s = hi; s >= std::max<int64_t>(lo, 1) && (int64_t)seqs.size() < count; --s) seqs.push_back(s);
      std::reverse(seqs.begin(), seqs.end());
    }
    return Reply::Json(200, pageJson(seqs));
  };
}

std::vector<std::string> targets(DeviceEnv& env) {
  std::vector<std::string> out;
  for (const auto& r : RequestsTo(env, "GET", DeviceEnv::ApiPath("errors"))) {
    out.push_back(r.target.substr(DeviceEnv::ApiPath("").size()));
  }
  return out;
}

TEST(ErrorRecords, ListPagesNewestFirst) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("errors"), journal(25));
  Outcome o = RunCli(env, {"platform", "errors", "list"}, "\n\n\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(targets(env), (std::vector<std::string>{"errors?count=10", "errors?count=10&to_sequence_number=15",
                                                    "errors?&to_sequence_number=5"}));
  EXPECT_EQ(o.out, printedRange(25, 16) + PROMPT + RULE + printedRange(15, 6) + PROMPT + RULE + printedRange(5, 1) +
                       PROMPT + RULE + PROMPT + RULE);
  EXPECT_EQ(testing::DebugMessages(o.report),
            (std::vector<std::string>{"Defaulting number of records to 10", "Nothing to display."}));

  // An empty first argument counts as absent; a record number opens its details and the page
  // stays; Q ends the walk.
  env.device().ClearRequests();
  env.device().On("GET", DeviceEnv::ApiPath("errors/17"), Reply::Json(200, R"({"record_line":"line 17"})"));
  o = RunCli(env, {"platform", "errors", "list", "", "7"}, "17\nQ\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(targets(env), std::vector<std::string>{"errors?count=10"});
  EXPECT_EQ(o.out, printedRange(25, 16) + PROMPT + RULE + "\n\t\t----RECORD LINE----\nline 17\n" + PROMPT + RULE);

  // The two-number form: one page, no prompt.
  env.device().ClearRequests();
  o = RunCli(env, {"platform", "errors", "list", "3", "9"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(targets(env), std::vector<std::string>{"errors?from_sequence_number=3&to_sequence_number=9"});
  EXPECT_EQ(o.out, printedRange(9, 3));
}

TEST(ErrorRecords, ForwardPagesOldestFirstAndKeepsItsPlace) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("errors"), journal(12));
  Outcome o = RunCli(env, {"platform", "errors", "forward", "5"}, "\n\n\n\n");
  EXPECT_EQ(o.status, 0);
  // Past the end the walk asks from the same place again, not from the first record.
  EXPECT_EQ(targets(env), (std::vector<std::string>{
                              "errors?from_sequence_number=0&count=5", "errors?from_sequence_number=6&count=5",
                              "errors?from_sequence_number=11&count=5", "errors?from_sequence_number=13&count=5",
                              "errors?from_sequence_number=13&count=5"}));
  EXPECT_EQ(o.out, printedRange(1, 5) + PROMPT + RULE + printedRange(6, 10) + PROMPT + RULE + printedRange(11, 12) +
                       PROMPT + RULE + PROMPT + RULE + PROMPT + RULE);

  // A device that answers the same page again: nothing is printed the second time.
  env.device().ClearRequests();
  env.device().On("GET", DeviceEnv::ApiPath("errors"), Reply::Json(200, pageJson({1, 2, 3, 4, 5})));
  o = RunCli(env, {"platform", "errors", "fwd", "5"}, "\nq\n");
  EXPECT_EQ(targets(env), (std::vector<std::string>{"errors?from_sequence_number=0&count=5",
                                                    "errors?from_sequence_number=6&count=5"}));
  EXPECT_EQ(o.out, printedRange(1, 5) + PROMPT + RULE + PROMPT + RULE);
  EXPECT_EQ(testing::DebugMessages(o.report), std::vector<std::string>{"Nothing to display."});

  // A refused page that gave no error keeps the place too.
  env.device().ClearRequests();
  env.device().On(
      "GET", DeviceEnv::ApiPath("errors"),
      fakes::Sequence({Reply::Json(200, pageJson({1, 2})), Reply::Json(503, "{}"), Reply::Json(200, "{}")}));
  o = RunCli(env, {"platform", "errors", "forward", "2"}, "\n\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(targets(env),
            (std::vector<std::string>{"errors?from_sequence_number=0&count=2", "errors?from_sequence_number=3&count=2",
                                      "errors?from_sequence_number=3&count=2"}));
}

TEST(ErrorRecords, FiltersAndTheirRerun) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("errors"), journal(25));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {{"platform", "errors", "filter", "critical", "10"},
       {"errors?count=10&filter=CRITICAL", "errors?count=10&to_sequence_number=15&filter=CRITICAL",
        "errors?to_sequence_number=5&filter=CRITICAL"}},
      {{"platform", "errors", "filter", "error"},
       {"errors?count=10&filter=ERROR", "errors?count=10&to_sequence_number=15&filter=ERROR",
        "errors?to_sequence_number=5&filter=ERROR"}},
      {{"platform", "errors", "filter", "warning"},
       {"errors?count=10&filter=WARNING", "errors?count=10&to_sequence_number=15&filter=WARNING",
        "errors?to_sequence_number=5&filter=WARNING"}},
      {{"platform", "errors", "filter", "keyword", "a b&c"},
       {"errors?count=10&filter=a+b%26c", "errors?count=10&to_sequence_number=15&filter=a+b%26c",
        "errors?to_sequence_number=5&filter=a+b%26c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    env.device().ClearRequests();
    Outcome o = RunCli(env, c.args, "\n\n\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(targets(env), c.targets);
    EXPECT_EQ(o.out, printedRange(25, 16) + PROMPT + RULE + printedRange(15, 6) + PROMPT + RULE + printedRange(5, 1) +
                         PROMPT + RULE + PROMPT + RULE);
  }

  // A first page refused with 401 ends the walk; the command runs again after the token request.
  env.device().ClearRequests();
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  env.device().On("GET", DeviceEnv::ApiPath("errors"),
                  fakes::Sequence({Reply::Json(401, "{}"), Reply::Json(200, pageJson({4}))}));
  Outcome o = RunCli(env, {"platform", "errors", "filter", "critical"}, "q\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(targets(env),
            (std::vector<std::string>{"errors?count=10&filter=CRITICAL", "errors?count=10&filter=CRITICAL"}));
  EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("tokenservice")), 1u);
  EXPECT_EQ(o.out, printed(4) + PROMPT + RULE);
}

// A walk with a record's details whose request, or the page request after them, is refused
// with 401 once: the rerun after the refreshed token prints what the walk prints without the
// 401 (the details and the empty pages' lines once), and the dispatcher's lines where the 401 came.
TEST(ErrorRecords, TheRerunOfAWalkPrintsWhatTheWalkPrints) {
  struct Case {
    std::vector<std::string> args;
    int64_t records;     // in the device's journal
    std::string input;   // a record number among the answers asks for its details
    std::string record;  // whose details are asked for
    int refusedPage;     // the page request answered 401; 0: the details' request instead
  };
  const std::vector<Case> cases = {
      {{"platform", "errors", "list", "2"}, 3, "\n\n\n\n2\nq\n", "2", 0},
      {{"platform", "errors", "filter", "critical", "2"}, 3, "\n\n\n\n2\nq\n", "2", 0},
      {{"platform", "errors", "forward", "2"}, 3, "\n\n\n\n2\nq\n", "2", 0},
      {{"platform", "errors", "list", "10"}, 40, "\n\n5\n\n\n", "5", 4},
      {{"platform", "errors", "forward", "10"}, 40, "\n\n5\n\n\n", "5", 4},
      {{"platform", "errors", "filter", "error", "5"}, 40, "\n\n5\n\n\n", "5", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3] + (c.refusedPage ? ", the page after the details refused" : ""));
    std::string out[2];
    for (bool refused : {false, true}) {
      DeviceEnv env;
      auto pages = std::make_shared<std::atomic<int>>(0);
      env.device().On("GET", DeviceEnv::ApiPath("errors"),
                      [pages, refused, c, walk = journal(c.records)](const fakes::RecordedRequest& r) {
                        return refused && ++*pages == c.refusedPage ? Reply::Json(401, "{}") : walk(r);
                      });
      env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
      const Reply detail = Reply::Json(200, R"({"record_line":"line )" + c.record + R"("})");
      env.device().On("GET", DeviceEnv::ApiPath("errors/" + c.record),
                      refused && c.refusedPage == 0 ? fakes::Sequence({Reply::Json(401, "{}"), detail})
                                                    : fakes::Sequence({detail}));

      Outcome o = testing::RunInteractive(env, c.args, c.input);

      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(env.device().Count("POST", DeviceEnv::ApiPath("tokenservice")), refused ? 1u : 0u);
      out[refused] = testing::WithoutDispatcherLines(o.out);
    }
    if (c.refusedPage == 0) {
      EXPECT_NE(out[0].find("Nothing to display.\n"), std::string::npos) << out[0];
    }
    // The dispatcher's lines of the rerun come where the 401 came: after the answer that asked
    // for the details, or after the answer to the prompt below them.
    const std::string details = "\n\t\t----RECORD LINE----\nline " + c.record + "\n";
    std::string rerun = out[0];
    const size_t shown = rerun.find(details);
    ASSERT_NE(shown, std::string::npos) << rerun;
    const size_t at = c.refusedPage == 0 ? shown : shown + details.size() + PROMPT.size() + RULE.size();
    ASSERT_EQ(rerun.substr(at - PROMPT.size() - RULE.size(), PROMPT.size() + RULE.size()), PROMPT + RULE) << rerun;
    rerun.insert(at, "Oops, access token expired\nSaving current configuration\nRetyring the command\n");
    EXPECT_EQ(out[1], rerun);
  }
}

// A refusal of the device goes no further than its one request: the newest-first walk asks for
// the next page and opens other details after a refused page or record, and fails at its end.
TEST(ErrorRecords, TheWalkGoesOnAfterARefusal) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("errors"),
                  fakes::Sequence({Reply::Json(200, pageJson({15, 16})), Reply::Json(503, "{}"),
                                   Reply::Json(200, pageJson({13, 14}))}));
  env.device().On("GET", DeviceEnv::ApiPath("errors/16"), Reply::Json(404, R"({"description":"gone"})"));
  env.device().On("GET", DeviceEnv::ApiPath("errors/15"), Reply::Json(200, R"({"record_line":"line 15"})"));
  Outcome o = RunCli(env, {"platform", "errors", "list", "2"}, "16\n15\n\n\nq\n");
  EXPECT_EQ(o.status, 1);
  std::vector<std::string> sent;
  for (const auto& r : env.device().Requests()) sent.push_back(r.target.substr(DeviceEnv::ApiPath("").size()));
  EXPECT_EQ(sent,
            (std::vector<std::string>{"errors?count=2", "errors/16", "errors/15",
                                      "errors?count=2&to_sequence_number=14", "errors?count=2&to_sequence_number=-1"}));
  EXPECT_EQ(o.out, printedRange(16, 15) + PROMPT + RULE + PROMPT + RULE + "\n\t\t----RECORD LINE----\nline 15\n" +
                       PROMPT + RULE + PROMPT + RULE + printedRange(14, 13) + PROMPT + RULE);
  ASSERT_TRUE(o.report.is_object()) << o.out;
  EXPECT_FALSE(o.report["success"].get<bool>());
  EXPECT_EQ(testing::DebugMessages(o.report),
            (std::vector<std::string>{"Server returned 404. Error: gone", "Server returned 503", "Error - "}));
}

// A reply whose body breaks off ends the walk where it came: no prompt and no request after it.
TEST(ErrorRecords, ABodyCutOffEndsTheWalk) {
  DeviceEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int cutAt;  // the request whose reply breaks off
    std::string before;
  };
  const std::vector<Case> cases = {
      {{"platform", "errors", "forward", "2"}, "\n\n", 1, ""},
      {{"platform", "errors", "list", "2"}, "\n\n", 2, printedRange(6, 5) + PROMPT + RULE},
      {{"platform", "errors", "list", "2"}, "7\n\n", 2, printedRange(6, 5) + PROMPT + RULE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.input);
    std::atomic<int> heads{0};
    fakes::RawServer raw([&heads, cut = c.cutAt](int fd, const std::atomic<bool>&) {
      while (!fakes::RawServer::ReadHead(fd).empty()) {
        const std::string head = "HTTP/1.1 " + std::string(++heads < cut ? "200" : "503") +
                                 " X\r\nContent-Type: application/json\r\nContent-Length: ";
        if (heads < cut) {
          const std::string page = pageJson({5, 6});
          fakes::RawServer::Send(fd, head + std::to_string(page.size()) + "\r\n\r\n" + page);
          continue;
        }
        fakes::RawServer::Send(fd, head + "100\r\n\r\n{\"desc");
        return;
      }
    });
    testing::PointAt(env, raw);
    Outcome o = RunCli(env, c.args, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(heads.load(), c.cutAt);
    // The read error's line is the report's.
    EXPECT_EQ(o.out, c.before);
    EXPECT_EQ(o.errors.size(), 1u) << o.report.dump();
    EXPECT_EQ(o.out.find(PROMPT, c.before.size()), std::string::npos) << o.out;
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
    const auto debug = testing::DebugMessages(o.report);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back(), "Malformed HTTP response from server");
  }
}

TEST(ErrorRecords, ArgumentErrorsSendNothing) {
  DeviceEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string invalid = "Invalid argument. Specify the number of records to be displayed. Default is 10";
  const std::vector<Case> cases = {
      {{"platform", "errors", "list", "9", "3"},
       "From sequence number should always be lesser than to sequence number."},
      {{"platform", "errors", "forward", "x", "3"}, ""},
      {{"platform", "errors", "list", "x"}, invalid},
      {{"platform", "errors", "forward", "1.5"}, invalid},
      {{"platform", "errors", "filter", "error", "ten"}, invalid},
      {{"platform", "errors", "filter", "keyword", "k", "x"}, invalid},
      {{"platform", "errors", "filter", "keyword", ""}, "Keyword is empty. Please specify a keyword to filter records"},
      {{"platform", "errors", "detail", ""}, "Invalid error ID"},
  };
  env.device().On("GET", DeviceEnv::ApiPath("errors"), journal(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    env.device().ClearRequests();
    Outcome o = RunCli(env, c.args);
    if (c.error.empty()) {
      // "x" reads as 0, so the range 0 to 3 is asked for as typed.
      EXPECT_EQ(targets(env), std::vector<std::string>{"errors?from_sequence_number=x&to_sequence_number=3"});
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(env.device().Requests().empty());
    EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : " + c.error)) << o.report.dump();
  }
}

TEST(ErrorRecords, PagesDecodeStrictly) {
  DeviceEnv env;
  const std::vector<std::string> bodies = {R"({"total":"5","errors":[]})",
                                           R"({"errors":[{"sequence_number":1.5}]})",
                                           R"({"errors":[{"sequence_number":"1"}]})",
                                           R"({"errors":["x"]})",
                                           R"({"errors":{}})",
                                           R"({"last_timestamp":"now"})",
                                           R"({"errors":[]} x)",
                                           "[]",
                                           "not json"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    env.device().On("GET", DeviceEnv::ApiPath("errors"), Reply::Json(200, body));
    Outcome o = RunCli(env, {"platform", "errors", "list", "3"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    auto debug = testing::DebugMessages(o.report);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug[0], "Cannot unmarshal response JSON to ErrorResponse struct");
  }
  auto page = DecodeErrorResponse(
      R"({"ERRORS":[{"Sequence_Number":9223372036854775807,"TYPE":"CRITICAL","details":null},null],"Total":2})");
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Errors.size(), 2u);
  EXPECT_EQ(page->Errors[0].SequenceNumber, INT64_MAX);
  EXPECT_EQ(page->Errors[0].Severity, "CRITICAL");
  EXPECT_EQ(page->Errors[1].SequenceNumber, 0);
  EXPECT_EQ(page->Total, 2);
  EXPECT_TRUE(DecodeErrorResponse("null").ok());
  EXPECT_FALSE(DecodeErrorResponse(R"({"total":9223372036854775808})").ok());
}

TEST(ErrorRecords, DetailsPrintTheirPartsInPlainForm) {
  DeviceEnv env;
  env.device().On("GET", DeviceEnv::ApiPath("errors/a b"),
                  Reply::Json(200, R"({"traceback":["t1",2000000],"record_line":"","leading_lines":"lead",)"
                                   R"("other":1})"));
  Outcome o = RunCli(env, {"platform", "errors", "detail", "a b"});
  EXPECT_EQ(o.status, 0);
  auto reqs = RequestsTo(env, "GET", DeviceEnv::ApiPath("errors/a b"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, DeviceEnv::ApiPath("errors/a%20b"));
  EXPECT_EQ(o.out, "\n\t\t----LEADING LINES----\nlead\n\n\t\t----FOLLOWING LINES----\n[t1 2e+06]\n");
  testing::ExpectErrorReplies(env, {"platform", "errors", "detail", "7"}, "GET", "errors/7");
}

TEST(PlatformEvents, LocalTimeAndPlainValues) {
  BerlinTime berlin;
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("events");
  env.device().On(
      "GET", path,
      Reply::Json(200, R"({"host_id":"dev-1","events":[)"
                       R"({"timestamp":1551445509.9,"id":1000000,"tag":null,"list":[1,"a"],"m":{"k":true}},)"
                       R"({"timestamp":1561986309,"name":"summer"},{"timestamp":null,"name":"none"}]})"));
  Outcome o = RunCli(env, {"platform", "events", "3"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Host ID : dev-1\n"
            "Event : 1\n\tid : 1e+06\n\tlist : [1 a]\n\tm : map[k:true]\n\ttag : <nil>\n"
            "\ttimestamp: 2019-03-01 14:05:09 +0100 CET\n"
            "Event : 2\n\tname : summer\n\ttimestamp: 2019-07-01 15:05:09 +0200 CEST\n"
            "Event : 3\n\tname : none\n");
  auto reqs = RequestsTo(env, "GET", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, path + "?from_sequence_number=3&to_sequence_number=-1");

  struct Case {
    const char* body;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"events":[]})", 0},
      {R"({"events":null})", 0},
      {R"({"events":[{"timestamp":1e300}]})", 1},
      {R"({"events":[{"timestamp":"noon"}]})", 1},
      {R"({"events":[1]})", 1},
      {R"({"events":{}})", 1},
      {R"([])", 1},
      {R"({"events":[]} {})", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("GET", path, Reply::Json(200, c.body));
    o = RunCli(env, {"platform", "events"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
  }
  testing::ExpectErrorReplies(env, {"platform", "events", "1", "2"}, "GET", "events");
}

TEST(PlatformStatistics, UptimesAndCounters) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("errors");
  env.device().On("GET", path,
                  Reply::Json(200, R"({"velk_uptime":93784.9,"last_timestamp_str":"then","local_time_str":"now",)"
                                   R"("num_critical_last_velk":1000000,"num_error_last_velk":0,)"
                                   R"("num_warning_last_velk":null})"));
  Outcome o = RunCli(env, {"platform", "errors", "statistics"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "\nvelk_uptime:\t1d 2:3:4\n"
            "Could not convert device_uptime to remaining days/hours\ndevice_uptime:\t<nil>\n"
            "last_timestamp_str:\tthen\nlocal_time_str:\tnow\nnum_critical_last_velk:\t1e+06\n"
            "num_error_last_velk:\t0\nnum_warning_last_velk:\t<nil>\n");
  auto reqs = RequestsTo(env, "GET", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, path + "?count=1");

  env.device().On("GET", path, Reply::Json(200, R"({"velk_uptime":1e300,"device_uptime":"long"})"));
  o = RunCli(env, {"platform", "errors", "stat"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("\nCould not convert velk_uptime to remaining days/hours\nvelk_uptime:\t1e+300\n"
                        "Could not convert device_uptime to remaining days/hours\ndevice_uptime:\tlong\n",
                        0),
            0u)
      << o.out;
  testing::ExpectErrorReplies(env, {"platform", "errors", "statistics"}, "GET", "errors");
}

}  // namespace
}  // namespace zarn::platform

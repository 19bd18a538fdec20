#pragma once
// Handler tests of the device commands: the fake device of fakes::DeviceEnv, and runs of whole
// commands in-process as the executable runs them (tree, flags, dispatcher, exit status,
// report), with the given standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app.hpp"
#include "device/handlers.hpp"
#include "dispatch/command_map.hpp"
#include "dispatch/context.hpp"
#include "logging/outcome.hpp"
#include "support/fake_context.hpp"
#include "support/golden.hpp"
#include "fakes/device_env.hpp"
#include "logging/logger.hpp"
#include "util/files.hpp"
#include "util/standard_output.hpp"
#include "util/stdin_reader.hpp"
#include "util/text.hpp"

namespace zarn::device::testing {

using fakes::DeviceEnv;
using fakes::Reply;

struct Outcome {
  int status = -1;
  std::string out;        // standard output, without the report
  nlohmann::json report;  // the report of a non-interactive run; null otherwise
  // The "error" of each message of the report's "errors", in order: where a non-interactive
  // run's refusal lines are (without their line ends).
  std::vector<std::string> errors;
};

// Splits the report (from the last "{" that opens one to the end) off the output.
inline Outcome SplitReport(int status, const std::string& printed) {
  Outcome o;
  o.status = status;
  o.out = printed;
  // A handler's output need not end its last line (a prompt, the layer list).
  size_t start = printed.rfind("{\n\t\"success\"");
  if (start == std::string::npos) return o;
  auto report = nlohmann::json::parse(printed.substr(start), nullptr, false);
  if (report.is_discarded()) return o;
  o.report = std::move(report);
  o.out = printed.substr(0, start);
  if (o.report.contains("errors") && o.report["errors"].is_array()) {
    for (const auto& e : o.report["errors"]) {
      for (const auto& m : e.value("error_messages", nlohmann::json::array())) o.errors.push_back(m.value("error", ""));
    }
  }
  return o;
}

// Whether a message of the report holds the text.
inline bool ReportHas(const nlohmann::json& report, const std::string& text) {
  if (!report.is_object()) return false;
  for (const auto& m : report["debug_messages"]) {
    if (m.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

// What standard output holds ahead of a non-interactive report when out was printed before it:
// the report starts on a line of its own.
inline std::string BeforeReport(const std::string& out) { return out.empty() || out.back() == '\n' ? out : out + "\n"; }

// Whether the report's errors hold line (without its line end) as one of them.
inline bool ErrorsHold(const Outcome& o, const std::string& line) {
  return std::find(o.errors.begin(), o.errors.end(), line) != o.errors.end();
}

// A non-interactive run refused with line (its line end included, as the interactive run prints
// it after before): standard output holds before, and the report the line as its one error.
inline void ExpectRefusedWith(const Outcome& o, const std::string& line, const std::string& before = "") {
  EXPECT_EQ(o.out, BeforeReport(before));
  EXPECT_EQ(o.errors, std::vector<std::string>{util::WithoutTrailingLineEnds(line)}) << o.report.dump();
}

// A non-interactive run whose screen would show `shown`, where the text from the first `refusal`
// on (if it holds it) is the tool's refusal line: standard output holds what came before, its
// open line closed for the report, and the report's first error is the refusal line.
inline void ExpectShownWithRefusal(const Outcome& o, const std::string& shown, const std::string& refusal) {
  const size_t at = refusal.empty() ? std::string::npos : shown.find(refusal);
  if (at == std::string::npos) {
    EXPECT_EQ(o.out, BeforeReport(shown));
    return;
  }
  EXPECT_EQ(o.out, BeforeReport(shown.substr(0, at)));
  EXPECT_EQ(o.errors.empty() ? "" : o.errors[0], util::WithoutTrailingLineEnds(shown.substr(at))) << o.report.dump();
}

// What a non-interactive run shows whose refusal lines come last: standard output, then the
// report's errors as lines.
inline std::string Shown(const Outcome& o) {
  std::string out = o.out;
  for (const auto& e : o.errors) out += e + "\n";
  return out;
}

// Sets the process up as a fresh run: a new logger, the given input.
class RunScope {
 public:
  explicit RunScope(const std::string& input) : in_(input) {
    logging::ResetLog();
    logging::SetNonInteractiveMode(false);
    util::ForgetStandardOutputLine();
    util::SetStdin(&in_);
  }
  ~RunScope() {
    util::SetStdin(nullptr);
    logging::ResetLog();
    logging::SetNonInteractiveMode(false);
  }

 private:
  std::istringstream in_;
};

// "zarnctl --non-interactive-mode" and args through the entry point, as the executable runs
// them: what the handler prints comes first, the logger's lines are in the report.
// With interactive set, without "--non-interactive-mode": everything printed is in out, and
// there is no report.
inline Outcome RunCli(const DeviceEnv& env, std::vector<std::string> args, const std::string& input = "",
                      bool interactive = false) {
  (void)env.LoadConfig();  // writes the default configuration unless the test wrote one
  RunScope scope(input);
  args.insert(args.begin(), "zarnctl");
  if (!interactive) args.insert(args.begin() + 1, "--non-interactive-mode");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  int status = cli::Main(static_cast<int>(argv.size()), argv.data());
  return SplitReport(status, ::testing::internal::GetCapturedStdout());
}

// A key that no command forms (such as "application-download"), through the dispatcher in
// non-interactive mode with a context that declares no flag; the exit status as a dispatched
// command ends.
// The table holds the key's row (the device's own by default).
inline Outcome RunKey(const DeviceEnv& env, const std::string& key, std::vector<std::string> args,
                      const std::string& input = "", const dispatch::HandlerTable& table = Handlers()) {
  RunScope scope(input);
  dispatch::RegisterTable(table);
  dispatch::FakeContext ctx;
  ctx.name = key;
  ctx.args = std::move(args);
  ctx.declared = std::set<std::string>{};
  ctx.globals["non-interactive-mode"] = "true";
  auto cfg = env.LoadConfig();
  ::testing::internal::CaptureStdout();
  int status = logging::RunToExit([&] {
    util::Error err = dispatch::Dispatcher(ctx, *cfg);
    return logging::ExitStatusOf(err) == 0 ? 0 : 1;
  });
  return SplitReport(status, ::testing::internal::GetCapturedStdout());
}

// The requests the device received for one method and path, in order.
inline std::vector<fakes::RecordedRequest> RequestsTo(DeviceEnv& env, const std::string& method,
                                                      const std::string& path) {
  std::vector<fakes::RecordedRequest> out;
  for (const auto& r : env.device().Requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// The statuses every handler table of these commands goes through.
inline const std::vector<int> STATUSES = {200, 201, 302, 401, 404, 418, 500};

// One handler's reply-status convention, for StatusTable.
struct StatusSpec {
  std::vector<std::string> args{};  // the command line after "zarnctl --non-interactive-mode"
  std::string key{};                // instead of args: a key that no command forms, given args
  std::string input{};              // standard input
  std::string question{};           // asked before the request, shown once however often it runs
  std::string method{};
  std::string endpoint{};                                   // below the API prefix, as the device receives it
  std::vector<int> successes{};                             // statuses that succeed
  Reply success{};                                          // the reply for them (its status replaced)
  std::string successOut{};                                 // what the command prints for it
  std::string notFound{};                                   // the line of a 404, or empty: the status line
  std::string before{};                                     // printed before the request, whatever the status
  bool freshToken = false;                                  // the handler asks for a new token before each request
  std::function<void(int status, const Outcome&)> check{};  // further checks of each run
  std::vector<int> statuses{};                              // instead of STATUSES when not empty
};

// Runs the command (or the key) once per status of STATUSES and checks the printed line (a
// refusal's in the report's "errors"), the error the
// dispatcher logged, the exit status and the report's "success". A 401 is answered on the
// rerun too, after the token service gave a new token; the rerun gets the first run's answers.
inline void StatusTable(DeviceEnv& env, const StatusSpec& spec) {
  const std::string path = DeviceEnv::ApiPath(spec.endpoint);
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  for (int status : spec.statuses.empty() ? STATUSES : spec.statuses) {
    SCOPED_TRACE("status " + std::to_string(status));
    env.device().ClearRequests();
    env.device().On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    const bool ok = std::find(spec.successes.begin(), spec.successes.end(), status) != spec.successes.end();
    Reply reply = ok ? spec.success : Reply::Text(status, "refused");
    if (status == 500) reply = Reply::Json(500, R"({"message":"down"})");
    reply.status = status;
    env.device().On(spec.method, path, reply);
    Outcome o = spec.key.empty() ? RunCli(env, spec.args, spec.input) : RunKey(env, spec.key, spec.args, spec.input);

    std::string want;
    if (ok) {
      want = spec.successOut;
    } else if (status == 404 && !spec.notFound.empty()) {
      want = spec.notFound;
    } else if (status != 401 && status != 500) {
      want = "Error processing command. Server returned  " + std::to_string(status) + "\n";
    }
    std::string before = spec.question + spec.before + (status == 401 ? spec.before : "");
    if (ok) {
      EXPECT_EQ(o.out, BeforeReport(before + want));
    } else {
      // A refusal line is the report's, not standard output's.
      if (want.empty()) {
        EXPECT_EQ(o.out, BeforeReport(before));
      } else {
        ExpectRefusedWith(o, want, before);
      }
    }
    EXPECT_EQ(o.status, ok ? 0 : 1);
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_EQ(o.report["success"].get<bool>(), ok);
    EXPECT_EQ(RequestsTo(env, spec.method, path).size(), status == 401 ? 2u : 1u);
    // A rerun after 401 follows the dispatcher's own token request.
    const size_t runs = status == 401 ? 2u : 1u;
    EXPECT_EQ(RequestsTo(env, "POST", tokenPath).size(), (spec.freshToken ? runs : 0u) + (runs - 1));
    if (status == 401) {
      EXPECT_TRUE(ReportHas(o.report, "Could not complete your command : Cannot authenticate with Velk."))
          << o.report.dump();
    }
    if (status == 500) {
      EXPECT_TRUE(ReportHas(o.report, "Error. Server returned 500\n{\n \"message\": \"down\"\n}")) << o.report.dump();
    }
    if (spec.check) spec.check(status, o);
  }
}

// Runs a test in a folder of its own (made when missing), where an install makes its work
// folder; the current folder is restored when it goes.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    auto saved = util::WorkingDir::Save();
    EXPECT_TRUE(saved.ok());
    cwd_ = std::move(*saved);
    EXPECT_FALSE(cwd_.Change(dir));
  }
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  bool Inside() const { return std::filesystem::current_path() == std::filesystem::path(dir_); }

 private:
  std::string dir_;
  util::WorkingDir cwd_;
};

}  // namespace zarn::device::testing

// A command whose request the device refuses with 401 after a question was answered: the token
// is refreshed and the command runs again with the answers given, as build/zarnctl with the
// answers piped in.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::RecordedRequest;
using fakes::Reply;

const std::string TOKEN_PATH = DeviceEnv::ApiPath("tokenservice");
const std::string UPGRADE_QUESTION = "Preserve data across upgrade(y/N)? [y] : ";
const std::string LAYERS_QUESTION = "Delete all the unused layers on the device[y/N]:";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The token a request carried, wherever its command puts it.
std::string tokenOf(const RecordedRequest& r) {
  if (r.HasHeader("X-Token-Id")) return r.Header("X-Token-Id");
  for (const auto& part : r.parts) {
    if (part.name == "X-Token-Id") return part.content;
  }
  return r.Param("tokenid");
}

// What a request asked for, its token aside: a rerun that got the first run's answers asks the same.
std::string askedFor(const RecordedRequest& r) {
  std::string out = r.method + " " + r.path + " X-PreserveData=" + r.Header("X-PreserveData");
  for (const auto& [name, value] : r.params) {
    if (name != "tokenid") out += " " + name + "=" + value;
  }
  return out;
}

// Refused with 401 the first time, then `accepted`.
fakes::Route refusedOnce(Reply accepted) { return fakes::Sequence({Reply::Json(401, "{}"), std::move(accepted)}); }

// The list without the parameter `param`, `named` with it.
fakes::Route listOr(const std::string& param, Reply list, fakes::Route named) {
  return [=](const RecordedRequest& r) { return r.Param(param).empty() ? list : named(r); };
}

class RerunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "work"));
    auto text = config::EncodeConfig(env.DefaultConfig());
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
    env.device().On("POST", TOKEN_PATH, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  }

  // zarnctl with args and the answers piped in, from a work folder that takes the downloads.
  util::ProcessResult run(const std::vector<std::string>& args, const std::string& input) {
    ZarnctlRun how;
    how.timeoutSeconds = 120;
    how.input = input;
    how.cwd = home / "work";
    return RunZarnctl(home, args, how);
  }

  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : env.device().Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  std::string package() { return home.write("pkg.tar", std::string("\x1F\x8B\x08\x00", 4) + "gz"); }

  DeviceEnv env;
  testing::TestDir home;
};

TEST_F(RerunE2E, AnUpgradeRefusedOnceKeepsTheDataAsAnswered) {
  const std::string path = DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, refusedOnce(Reply::Text(200, "done")));

  auto r = run({"application", "upgrade", "a1", package()}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, DispatcherLines("application-upgrade") + UPGRADE_QUESTION +
                       "Oops, access token expired\nSaving current configuration\nRetyring the command\n"
                       "Upgrade Successful. App is available at : \ndone\n");
  auto puts = requestsTo("PUT", path);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(tokenOf(puts[1]), "fresh");
  EXPECT_EQ(puts[0].Header("X-PreserveData"), "1");
  EXPECT_EQ(puts[1].Header("X-PreserveData"), "1");
  EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
}

TEST_F(RerunE2E, ALayerDeleteRefusedOnceIsSentAgainAndAccepted) {
  const std::string path = DeviceEnv::ApiPath("layer_reg/");
  env.device().On("DELETE", path, refusedOnce(Reply::Text(200, "removed")));

  auto r = run({"layer", "delete"}, "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(occurrences(r.out, LAYERS_QUESTION), 1u) << r.out;
  EXPECT_EQ(r.out.find("Aborting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Successfully removed all unused layers \n"), std::string::npos) << r.out;
  auto deletes = requestsTo("DELETE", path);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(tokenOf(deletes[0]), fakes::TEST_TOKEN);
  EXPECT_EQ(tokenOf(deletes[1]), "fresh");
}

// A second 401 ends the command as before: refused, with the answers of the first run.
TEST_F(RerunE2E, ASecondRefusalEndsTheCommand) {
  const std::string path = DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, Reply::Json(401, "{}"));

  auto r = run({"--non-interactive-mode", "application", "upgrade", "a1", package()}, "y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(occurrences(r.out, UPGRADE_QUESTION), 1u) << r.out;
  EXPECT_NE(r.out.find("Could not complete your command : Cannot authenticate with Velk."), std::string::npos) << r.out;
  auto puts = requestsTo("PUT", path);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Header("X-PreserveData"), "1");
}

// A token request that fails after the 401 ends the command with its own error: the package is
// not sent again with the rejected token.
TEST_F(RerunE2E, AFailedRefreshSendsNothingAgain) {
  const std::string path = DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, Reply::Json(401, "{}"));
  env.device().On("POST", TOKEN_PATH, Reply::Json(500, R"({"message":"down"})"));

  auto r = run({"application", "upgrade", "a1", package()}, "y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out, DispatcherLines("application-upgrade") + UPGRADE_QUESTION +
                       "Oops, access token expired\nUnable to get access token\n"
                       "Error. Server returned 500\n{\n \"message\": \"down\"\n}\n");
  EXPECT_EQ(requestsTo("PUT", path).size(), 1u);
  EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
}

// The first-run questions come before the command and are no part of its rerun: the password
// typed there reaches the token service, and the command's own question is still asked once.
TEST_F(RerunE2E, TheFirstRunPasswordServesTheTokenRequest) {
  std::filesystem::remove(home / ".zarnctlcfg.yaml");
  const std::string path = DeviceEnv::ApiPath("apps/a1");
  env.device().On("PUT", path, refusedOnce(Reply::Text(200, "done")));
  const std::string firstRun = "Jo\nhttps://jo.example\n127.0.0.1\n" + std::to_string(env.device().port()) +
                               "\nadmin\npa:ss word\n\nhttps\n" + fakes::TEST_API_PREFIX + "\n\n\n\n";

  auto r = run({"application", "upgrade", "a1", package()}, firstRun + "y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(occurrences(r.out, "Password for admin : "), 1u) << r.out;
  EXPECT_EQ(occurrences(r.out, UPGRADE_QUESTION), 1u) << r.out;
  auto tokens = requestsTo("POST", TOKEN_PATH);
  ASSERT_EQ(tokens.size(), 1u);
  // "admin:pa:ss word" in base64.
  EXPECT_EQ(tokens[0].Header("Authorization"), "Basic YWRtaW46cGE6c3Mgd29yZA==");
  auto puts = requestsTo("PUT", path);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Header("X-Token-Id"), "fresh");
  EXPECT_EQ(puts[1].Header("X-PreserveData"), "1");
}

// Every command that asks before a request: the request refused once with 401 after the questions
// were answered. Each question shows once, and the rerun sends what the answers chose.
TEST_F(RerunE2E, EveryQuestionIsAskedOnceAcrossTheRerun) {
  const std::string threeLogs = R"([{"filename":"a.log","download_link":"/dl/a?f=a"},)"
                                R"({"filename":"b.log","download_link":"/dl/b?f=b"}])";
  const std::string records =
      R"({"host_id":"h","last_timestamp":1.5,"total":2,"errors":[)"
      R"({"details":"d","message":"m1","sequence_number":1,"type":"ERROR","timestamp_str":"t1"},)"
      R"({"details":"d","message":"m2","sequence_number":2,"type":"ERROR","timestamp_str":"t2"}]})";
  const std::string snapshots = R"([{"filename":"a","size_bytes":1,"download_link":"/l/a"},)"
                                R"({"filename":"b","size_bytes":2,"download_link":"/l/b"}])";
  const std::string certificate = home.write("server.crt", env.pki().server.certPem);
  const Reply file{200, "BYTES", "application/octet-stream", {}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;                   // the answers, once
    std::vector<std::string> questions;  // each shown once
    std::string method, path;            // the request refused once
    std::string param;                   // on a path that also lists: the parameter that names the file
    std::function<void(fakes::FakeServer&)> serve;
    std::string done;  // printed at the end
  };
  const std::vector<Case> cases = {
      {"service upgrade",
       {"service", "upgrade", "s1", package()},
       "y\n",
       {UPGRADE_QUESTION},
       "PUT",
       DeviceEnv::ApiPath("service-bundles/s1"),
       "",
       [](fakes::FakeServer& d) {
         d.On("PUT", DeviceEnv::ApiPath("service-bundles/s1"), refusedOnce(Reply::Text(200, "up")));
       },
       "Upgrade Successful."},
      {"layer delete",
       {"layer", "delete"},
       "Y\n",
       {LAYERS_QUESTION},
       "DELETE",
       DeviceEnv::ApiPath("layer_reg/"),
       "",
       [](fakes::FakeServer& d) {
         d.On("DELETE", DeviceEnv::ApiPath("layer_reg/"), refusedOnce(Reply::Text(200, "removed")));
       },
       "Successfully removed all unused layers"},
      {"certificate set",
       {"platform", "certificate", "set", certificate},
       "y\n",
       {"Importing ssl certificate will restart application hosting server with new certificate. Do you want to "
        "proceed?[y/N]:"},
       "POST",
       "/admin/import/certificate/",
       "",
       [](fakes::FakeServer& d) {
         d.On("POST", "/admin/import/certificate/",
              refusedOnce(Reply::Text(
                  200,
                  R"(<html><body><textarea>{"code":200,"message":"imported","status":1}</textarea></body></html>)")));
       },
       "Response from the server: imported"},
      {"application log download",
       {"application", "logs", "download", "a1"},
       "2\n",
       {"1. a.log\n2. b.log\nChoose the log file you want to download [1-2] : "},
       "GET",
       "/dl/b",
       "",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("apps/a1/logs"), Reply::Json(200, threeLogs));
         d.On("GET", "/dl/b", refusedOnce(Reply::Text(200, "log")));
       },
       "Retrieved log file successfully."},
      {"service log tail",
       {"service", "logs", "tail", "s1"},
       "2\n7\n",
       {"1. a.log\n2. b.log\nChoose the log file you want to view [1-2] : ", "Tail how many lines ? [10] : "},
       "GET",
       DeviceEnv::ApiPath("service-bundles/s1/taillog"),
       "",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("service-bundles/s1/logs"), Reply::Json(200, threeLogs));
         d.On("GET", DeviceEnv::ApiPath("service-bundles/s1/taillog"),
              refusedOnce(Reply::Json(200, R"({"log_lines":[["l1"]]})")));
       },
       "viewing last 7 lines"},
      {"core download",
       {"application", "cores", "download", "a1"},
       "2\n",
       {"Choose the core file you want to download [1-2] : "},
       "GET",
       DeviceEnv::ApiPath("apps/a1/corefiles"),
       "corefile",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("apps/a1/corefiles"),
              listOr("corefile", Reply::Json(200, R"([["core.1",1],["core.2",2]])"), refusedOnce(file)));
       },
       "corefile successfully downloaded"},
      {"platform log download",
       {"platform", "logs", "download"},
       "1\n",
       {"1. a.log\n2. b.log\nChoose the log file you want to download [1-2] : "},
       "GET",
       "/dl/a",
       "",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("platform/logs"), Reply::Json(200, threeLogs));
         d.On("GET", "/dl/a", refusedOnce(Reply::Text(200, "log")));
       },
       "Retrieved log file successfully."},
      {"velk metrics",
       {"platform", "velkmetrics"},
       "2\n",
       {"Choose the metrics file you want to download [1-3] : "},
       "GET",
       DeviceEnv::ApiPath("velkmetrics/mem"),
       "",
       [](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("velkmetrics"), Reply::Json(200, R"(["cpu","mem"])"));
         d.On("GET", DeviceEnv::ApiPath("velkmetrics/mem"), refusedOnce(Reply::Json(200, R"({"n":2})")));
       },
       "Velk Metrics"},
      {"diagnostics",
       {"platform", "diagnostics"},
       "1\ny\n",
       {"Choose the diagnostic [1-2] : ", "Do you want detailed output (y/n)?"},
       "GET",
       DeviceEnv::ApiPath("d/1/full"),
       "",
       [](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("diagnostic"),
              Reply::Json(200, R"([{"type":"t1","url":"d/1","detail_url":"d/1/full"}])"));
         d.On("GET", DeviceEnv::ApiPath("d/1/full"), refusedOnce(Reply::Json(200, R"("out full")")));
       },
       "out full"},
      {"core snapshot download",
       {"platform", "core", "download"},
       "2\n",
       {"Choose the file (1:2) : "},
       "GET",
       DeviceEnv::ApiPath("platform/cores"),
       "file",
       [&](fakes::FakeServer& d) {
         Reply named = file;
         named.headers.emplace_back("Content-Disposition", "attachment; filename=snap.tgz");
         d.On("GET", DeviceEnv::ApiPath("platform/cores"),
              listOr("file", Reply::Json(200, snapshots), refusedOnce(named)));
       },
       "Core file snapshot successfully downloaded"},
      {"tech-support delete",
       {"platform", "tech-support", "delete"},
       "1\n",
       {"Choose the file (1:2) : "},
       "DELETE",
       DeviceEnv::ApiPath("platform/techsupport"),
       "",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("platform/techsupport"), Reply::Json(200, snapshots));
         d.On("DELETE", DeviceEnv::ApiPath("platform/techsupport"), refusedOnce(Reply::Status(200)));
       },
       "Tech support file a successfully deleted"},
      {"error record details",
       {"platform", "errors", "list"},
       "2\nq\n",
       // The prompt comes again after the details, as the next question.
       {"ERROR\tt1\tm1\nPress enter to list more records, or record number to see details about the record, or q to "
        "quit: "},
       "GET",
       DeviceEnv::ApiPath("errors/2"),
       "",
       [&](fakes::FakeServer& d) {
         d.On("GET", DeviceEnv::ApiPath("errors"), Reply::Json(200, records));
         d.On("GET", DeviceEnv::ApiPath("errors/2"), refusedOnce(Reply::Json(200, R"({"record_line":"line 2"})")));
       },
       "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.device().ClearRequests();
    c.serve(env.device());
    auto text = config::EncodeConfig(env.DefaultConfig());
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);

    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& question : c.questions) EXPECT_EQ(occurrences(r.out, question), 1u) << question << "\n" << r.out;
    EXPECT_NE(r.out.find(c.done), std::string::npos) << r.out;
    // The listing before a question is asked for again; the refused request comes twice.
    std::vector<RecordedRequest> sent;
    for (const auto& req : requestsTo(c.method, c.path)) {
      if (c.param.empty() || !req.Param(c.param).empty()) sent.push_back(req);
    }
    EXPECT_EQ(sent.size(), 2u) << r.out;
    if (sent.size() == 2) {
      EXPECT_EQ(tokenOf(sent[0]), fakes::TEST_TOKEN);
      EXPECT_EQ(tokenOf(sent[1]), "fresh");
      EXPECT_EQ(askedFor(sent[1]), askedFor(sent[0]));
    }
    EXPECT_EQ(env.device().Count("POST", TOKEN_PATH), 1u);
  }
}

}  // namespace
}  // namespace zarn::e2e

// Cartridges: list, install of several archives, upgrade, uninstall, info.
#include <gtest/gtest.h>

#include <set>

#include "device_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RequestsTo;
using testing::RunCli;

const std::string CARTRIDGES = DeviceEnv::ApiPath("cartridges");

TEST(CartridgeList, StatusesAndGolden) {
  DeviceEnv env;
  testing::StatusTable(
      env, {.args = {"cartridge", "list"},
            .method = "GET",
            .endpoint = "cartridges",
            .successes = {200},
            .success = Reply::Json(200, R"([{"id":"c1","name":"python","description":"runtime"}])"),
            .successOut = "List of installed cartridges : \nc1         :     python,              runtime\n"});
  env.device().On("GET", CARTRIDGES,
                  Reply::Json(200, R"([{"id":"c1","name":"python","description":"Python 3 runtime"},)"
                                   R"({"id":"cartridge-with-long-id","name":"a-long-name","description":"d"},)"
                                   R"({"id":"c3","name":7,"description":null},"odd"])"));
  Outcome o = RunCli(env, {"cartridge", "list"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/cartridge_list.txt");

  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    env.device().On("GET", CARTRIDGES, Reply::Json(200, empty));
    o = RunCli(env, {"cartridge", "list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "No cartridges are currently installed\n");
  }
  env.device().On("GET", CARTRIDGES, Reply::Json(200, R"({"id":"c1"})"));
  o = RunCli(env, {"cartridge", "list"});
  EXPECT_EQ(o.status, 255) << "an object is no list";
}

TEST(CartridgeInstall, StatusesOfOneArchive) {
  DeviceEnv env;
  const std::string archive = env.home() + "/c.tar";
  fakes::WriteTestFile(archive, "cartridge");
  testing::StatusTable(env, {.args = {"cartridge", "install", archive},
                             .method = "POST",
                             .endpoint = "cartridges",
                             .successes = {200, 201},
                             .success = Reply{200, "", "text/plain", {{"Content-Location", "/cartridges/c1"}}},
                             .successOut = "Installation of cartrige " + archive +
                                           " was successful. Cartridge is available at: /cartridges/c1 \n"});
}

TEST(CartridgeInstall, EveryArchiveInOrderWhateverBecameOfTheOneBefore) {
  DeviceEnv env;
  const std::string a = env.home() + "/a.tar";
  const std::string b = env.home() + "/b.tar";
  const std::string missing = env.home() + "/missing.tar";
  fakes::WriteTestFile(a, "archive a");
  fakes::WriteTestFile(b, "archive b");
  env.device().On("POST", CARTRIDGES, Reply::Status(201));
  Outcome o = RunCli(env, {"cartridge", "install", a, missing, b});
  EXPECT_EQ(o.out, "Installation of cartrige " + a + " was successful. Cartridge is available at:  \n" +
                       "Installation of cartrige " + b + " was successful. Cartridge is available at:  \n");
  EXPECT_EQ(o.errors, std::vector<std::string>{"Specified cartridge archive " + missing + " not found!"});
  auto posts = RequestsTo(env, "POST", CARTRIDGES);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "archive a");
  EXPECT_EQ(posts[1].body, "archive b");
  EXPECT_EQ(posts[1].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(o.status, 1) << "the missing archive is the command's error";
  EXPECT_TRUE(testing::ReportHas(o.report, "Error occurred : Specified cartridge archive not found! : " + missing));
}

// The device refuses the first archive: the second goes all the same, and the refusal ends the
// command with 1 after it, as one that ran through.
TEST(CartridgeInstall, ADeviceRefusalOfOneArchiveSendsTheNextAndEndsWithOne) {
  DeviceEnv env;
  const std::string a = env.home() + "/a.tar";
  const std::string b = env.home() + "/b.tar";
  fakes::WriteTestFile(a, "archive a");
  fakes::WriteTestFile(b, "archive b");
  env.device().On("POST", CARTRIDGES, fakes::Sequence({Reply::Status(418), Reply::Status(201)}));
  Outcome o = RunCli(env, {"cartridge", "install", a, b});
  // The refusal line is the report's; the next archive's line is printed.
  EXPECT_EQ(o.out, "Installation of cartrige " + b + " was successful. Cartridge is available at:  \n");
  EXPECT_EQ(o.errors, std::vector<std::string>{"Error processing command. Server returned  418"});
  auto posts = RequestsTo(env, "POST", CARTRIDGES);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body, "archive b");
  EXPECT_EQ(o.status, 1);
  ASSERT_TRUE(o.report.is_object());
  EXPECT_FALSE(o.report["success"].get<bool>());
}

// A 401 for the second archive: all three go on, then the rerun sends only the one the device
// refused; the device, like a real one, answers 409 for a cartridge it holds already.
TEST(CartridgeInstall, ARefusedTokenSendsAgainOnlyWhatWasNotInstalled) {
  DeviceEnv env;
  std::vector<std::string> archives;
  for (const char* n : {"a", "b", "c"}) {
    archives.push_back(env.home() + "/" + n + ".tar");
    fakes::WriteTestFile(archives.back(), n);
  }
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"fresh"}})"));
  auto installed = std::make_shared<std::set<std::string>>();
  env.device().On("POST", CARTRIDGES, [installed](const fakes::RecordedRequest& r) {
    if (installed->count(r.body)) return Reply::Json(409, R"({"description":"already installed"})");
    if (r.body == "b" && r.Header("X-Token-Id") != "fresh") return Reply::Status(401);
    installed->insert(r.body);
    return Reply{200, "", "text/plain", {{"Content-Location", "/c/" + r.body}}};
  });
  Outcome o = RunCli(env, {"cartridge", "install", archives[0], archives[1], archives[2]});
  EXPECT_EQ(o.status, 0) << o.out;
  auto posts = RequestsTo(env, "POST", CARTRIDGES);
  std::vector<std::string> order;
  for (const auto& p : posts) order.push_back(p.body + "@" + p.Header("X-Token-Id"));
  EXPECT_EQ(order, (std::vector<std::string>{"a@token-0", "b@token-0", "c@token-0", "b@fresh"}));
  std::string lines;
  for (const char* n : {"a", "c", "b"}) {
    lines += "Installation of cartrige " + env.home() + "/" + n +
             ".tar was successful. Cartridge is available at: /c/" + n + " \n";
  }
  EXPECT_EQ(o.out, lines);
  ASSERT_TRUE(o.report.is_object());
  EXPECT_TRUE(o.report["success"].get<bool>());

  // A second command is a command of its own: it sends every archive, and the device's 409s fail it.
  env.device().ClearRequests();
  o = RunCli(env, {"cartridge", "install", archives[0], archives[2]});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(RequestsTo(env, "POST", CARTRIDGES).size(), 2u);
}

TEST(CartridgeUpgrade, StatusesAndAMissingArchive) {
  DeviceEnv env;
  const std::string archive = env.home() + "/c2.tar";
  fakes::WriteTestFile(archive, "v2");
  testing::StatusTable(env, {.args = {"cartridge", "upgrade", "c 1", archive},
                             .method = "PUT",
                             .endpoint = "cartridges/c 1",
                             .successes = {200, 201},
                             .success = Reply::Text(200, "ok"),
                             .successOut = "Upgrade Successful\n"});
  auto puts = RequestsTo(env, "PUT", DeviceEnv::ApiPath("cartridges/c 1"));
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0].target, std::string(fakes::TEST_API_PREFIX) + "cartridges/c%201");
  EXPECT_EQ(puts[0].Header("X-Cartridge-Id"), "c 1");
  EXPECT_EQ(puts[0].body, "v2");

  env.device().ClearRequests();
  const std::string missing = env.home() + "/none.tar";
  Outcome o = RunCli(env, {"cartridge", "upgrade", "c1", missing});
  testing::ExpectRefusedWith(o, "Specified cartridge archive " + missing + " not found!\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(env.device().Requests().empty());
}

TEST(CartridgeUninstall, Statuses) {
  DeviceEnv env;
  testing::StatusTable(env, {.args = {"cartridge", "uninstall", "c1"},
                             .method = "DELETE",
                             .endpoint = "cartridges/c1",
                             .successes = {200},
                             .success = Reply::Text(200, "ok"),
                             .successOut = "Successfully uninstalled cartridge c1\n",
                             .notFound = "Error. Cartridge c1 not found!\n"});
}

TEST(CartridgeInfo, StatusesAndGolden) {
  DeviceEnv env;
  testing::StatusTable(
      env, {.args = {"cartridge", "info", "c1"},
            .method = "GET",
            .endpoint = "cartridges/c1",
            .successes = {200},
            .success = Reply::Json(200, R"({"id":"c1"})"),
            .successOut = "Details of Cartridge : c1\n-----------------------------\n{\n \"id\": \"c1\"\n}\n",
            .notFound = "Error. Cartridge c1 not found!\n"});
  env.device().On(
      "GET", DeviceEnv::ApiPath("cartridges/c1"),
      Reply::Json(200, R"({"name":"python","id":"c1","files":["a","b"],"size":2097152,"meta":{"z":1,"a":"<&>"}})"));
  Outcome o = RunCli(env, {"cartridge", "info", "c1"});
  EXPECT_EQ(o.status, 0);
  support::ExpectGolden(o.out, "device/cartridge_info.txt");

  env.device().On("GET", DeviceEnv::ApiPath("cartridges/c1"), Reply::Json(200, "[1]"));
  o = RunCli(env, {"cartridge", "info", "c1"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.errors, std::vector<std::string>{"Error getting information for cartridge : c1"});
  EXPECT_EQ(o.status, 1);
  env.device().On("GET", DeviceEnv::ApiPath("cartridges/c1"), Reply::Text(200, "nope"));
  o = RunCli(env, {"cartridge", "info", "c1"});
  EXPECT_EQ(o.status, 255);
}

}  // namespace
}  // namespace zarn::device

#pragma once
// Shared pieces of the layered packaging tests: a project folder that is the working directory
// while the test runs, a private TMPDIR, a two-layer saved image, and the checks that every
// return leaves no work folder behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "docker/descriptors/docker_descriptor.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "packaging/builder/builder_fixture.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"

namespace zarn::docker::testing {

using fixtures::Dir;
using fixtures::File;
using zarn::testing::ReadAll;
using zarn::testing::TestDir;

inline std::string DescriptorYaml(const std::string& startup = "    rootfs: rootfs.tar\n",
                                  const std::string& type = "docker") {
  return "descriptor-schema-version: \"2.2\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n  type: " + type +
         "\n  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n" + startup + "    target: /bin/sh\n";
}

inline fixtures::SavedImage TwoLayerImage(const std::string& topContent = "a=1\n") {
  auto img = fixtures::BuildSavedImage({
      {"/bin/sh -c #(nop) ADD file:4f1d in / ", false, {Dir("bin/"), File("bin/tool", "#!tool", 0755)}},
      {"/bin/sh -c echo a=1 > /etc/conf", false, {Dir("etc/"), File("etc/conf", topContent)}},
  });
  img.config["created"] = "2024-03-04T05:06:07.891Z";
  img.config["docker_version"] = "24.0.7";
  return img;
}

// The options of the layered packaging in these tests: package.yaml is not validated.
inline LayersOptions LayeredOptions() {
  LayersOptions o;
  o.skipValidation = true;
  return o;
}

// Entry names directly in dir.
inline std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (!w.rel.empty()) out.push_back(w.rel);
    return w.rel.empty() ? util::WalkAction::Continue : util::WalkAction::SkipDir;
  }));
  return out;
}

// Work folders named by the time ("<14 digits><nanoseconds>", "zarn_layers_<14 digits>") in dir.
inline std::vector<std::string> StampedLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : EntriesOf(dir)) {
    std::string rest = name.rfind("zarn_layers_", 0) == 0 ? name.substr(12) : name;
    bool digits = rest.size() >= 14;
    for (char c : rest) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) out.push_back(name);
  }
  return out;
}

// Every entry below dir with the SHA-256 of its bytes (files) or its kind.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    out[w.rel] = S_ISREG(w.st.st_mode)   ? fixtures::Sha256sum(ReadAll(w.path))
                 : S_ISDIR(w.st.st_mode) ? "<dir>"
                                         : "<other>";
    return util::WalkAction::Continue;
  }));
  return out;
}

inline bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The project is the working directory from set-up to tear-down; TMPDIR is private, the logger
// fresh and non-interactive.
class LayeredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    hadTmp_ = old != nullptr;
    oldTmp_ = old ? old : "";
    ::mkdir((work / "tmp").c_str(), 0700);
    ::mkdir((work / "project").c_str(), 0755);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    logs_.emplace();
    cwd_ = *util::Getwd();
    auto wd = util::WorkingDir::Save();
    ASSERT_TRUE(wd.ok());
    wd_.emplace(std::move(*wd));
    ASSERT_FALSE(wd_->Change(project()));
    projectReal_ = *util::Getwd();
  }
  void TearDown() override {
    EXPECT_EQ(*util::Getwd(), projectReal_) << "the working directory is restored";
    EXPECT_EQ(logging::Log().GetLevel(), 6) << "the logging level is restored";
    EXPECT_TRUE(EntriesOf(work / "tmp").empty()) << "no staging folder is left in TMPDIR";
    wd_.reset();
    logs_.reset();
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string project() const { return work / "project"; }
  std::string inProject(const std::string& rel) const { return work / ("project/" + rel); }
  void write(const std::string& rel, const std::string& content) const { work.write("project/" + rel, content); }
  fixtures::LogCapture& logs() { return *logs_; }

  // The report's elements as {code, context, first message's "error"}.
  std::vector<nlohmann::json> elements() {
    std::vector<nlohmann::json> out;
    for (const auto& el : logging::Log().NewEntry()->Details) {
      nlohmann::json e = {{"code", el->Code}, {"context", el->Context}};
      e["error"] = el->Messages.empty() ? std::string() : el->Messages.front().value("error", std::string());
      out.push_back(e);
    }
    return out;
  }
  bool hasElement(int64_t code, const std::string& error) {
    for (const auto& e : elements())
      if (e["code"] == code && e["error"] == error) return true;
    return false;
  }

  TestDir work;
  config::ConfigManager cm;

 private:
  std::optional<fixtures::LogCapture> logs_;
  std::optional<util::WorkingDir> wd_;
  std::string cwd_, projectReal_, oldTmp_;
  bool hadTmp_ = false;
};

}  // namespace zarn::docker::testing

#pragma once
// Shared pieces of the builder tests: a project folder, a private TMPDIR, the real tar,
// sha256sum and openssl to check what was built, and keys made with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/package.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::packaging::testing {

using zarn::testing::ReadAll;
using zarn::testing::TestDir;

inline const char* MINIMAL_YAML =
    "descriptor-schema-version: \"2.10\"\n"
    "info:\n  name: fixture\n  version: \"1.0\"\n"
    "app:\n  type: paas\n  cpuarch: x86_64\n  resources:\n    profile: c1.small\n"
    "  startup:\n    runtime: python\n    runtime-version: \"3.11\"\n    target: app.py\n";

inline util::ProcessResult RunTool(const std::vector<std::string>& argv, const std::string& cwd = "",
                                   const std::string& input = "") {
  util::ProcessOptions o;
  o.cwd = cwd;
  o.input = input;
  auto r = util::RunProcess(argv, o);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : util::ProcessResult{};
}

// Member lines of `tar -tvf` as "<mode string> <name>", in archive order.
inline std::vector<std::string> TarMembers(const std::string& archive) {
  auto r = RunTool({"tar", "-tvf", archive});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < r.out.size()) {
    size_t j = r.out.find('\n', i);
    std::string line = r.out.substr(i, j - i);
    // "-rw-r--r-- root/root  12 2024-01-01 00:00 name": mode is the first field, the name the
    // text after the time.
    std::string mode = line.substr(0, line.find(' '));
    size_t colon = line.find(':', line.find(' '));
    size_t nameStart = line.find(' ', colon) + 1;
    out.push_back(mode + " " + line.substr(nameStart));
    i = j + 1;
  }
  return out;
}

// The package command's options for a project folder, without schema validation.
inline GenerateArgs DefaultArgs(const std::string& src) {
  GenerateArgs a;
  a.sourceFolder = src;
  a.excludeFileList = DefaultExcludeFiles();
  a.excludeDirList = DefaultExcludeDirs();
  a.skipValidation = true;
  return a;
}

inline std::vector<std::string> TarNames(const std::string& archive) {
  auto r = RunTool({"tar", "-tf", archive});
  std::vector<std::string> out;
  size_t i = 0;
  while (i < r.out.size()) {
    size_t j = r.out.find('\n', i);
    out.push_back(r.out.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Checks a manifest with sha256sum -c in dir, after turning "SHA256(name)= hex" lines around.
inline void ExpectManifestVerifies(const std::string& dir, const std::string& manifest) {
  std::string text = ReadAll(util::JoinPath(dir, manifest)), sums;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string line = text.substr(i, j - i);
    size_t close = line.rfind(")= ");
    ASSERT_EQ(line.rfind("SHA256(", 0), 0u) << line;
    ASSERT_NE(close, std::string::npos) << line;
    sums += line.substr(close + 3) + "  " + line.substr(7, close - 7) + "\n";
    i = j + 1;
  }
  auto r = RunTool({"sha256sum", "--strict", "-c", "-"}, dir, sums);
  EXPECT_EQ(r.exitCode, 0) << manifest << ":\n" << r.out << r.err;
}

// Manifest entry names in order.
inline std::vector<std::string> ManifestNames(const std::string& path) {
  std::string text = ReadAll(path);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string line = text.substr(i, j - i);
    out.push_back(line.substr(7, line.rfind(")= ") - 7));
    i = j + 1;
  }
  return out;
}

// Runs fn with dir as the working directory and changes back.
template <class F>
auto InDir(const std::string& dir, F&& fn) {
  auto wd = util::WorkingDir::Save();
  EXPECT_TRUE(wd.ok());
  EXPECT_FALSE(wd->Change(dir));
  return fn();
}

// A run as the entry point ends it: its error, its exit status and what it printed.
struct RunEnd {
  util::Error err;
  int status = 0;
  std::string out;
};
template <class F>
RunEnd RunAsEntryPoint(F&& run) {
  ::testing::internal::CaptureStdout();
  RunEnd end;
  end.status = logging::RunToExit([&] {
    end.err = run();
    return logging::ExitStatusOf(end.err);
  });
  end.out = ::testing::internal::GetCapturedStdout();
  return end;
}

// A fresh TMPDIR and logger per test; the working directory is put back.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    ::mkdir((work / "tmp").c_str(), 0700);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    logging::ResetLog();
    cwd_ = *util::Getwd();
    wd_.emplace(std::move(*util::WorkingDir::Save()));
  }
  void TearDown() override {
    EXPECT_EQ(*util::Getwd(), cwd_) << "the working directory is restored";
    wd_.reset();
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    logging::ResetLog();
  }
  // Entries left in the private TMPDIR (staging folders that were not removed).
  std::vector<std::string> tmpLeftovers() const {
    std::vector<std::string> left;
    EXPECT_FALSE(util::WalkTree(work / "tmp", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (!w.rel.empty()) left.push_back(w.rel);
      return util::WalkAction::SkipDir;
    }));
    return left;
  }
  std::string project(const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, content] : files) work.write("project/" + rel, content);
    return work / "project";
  }

  TestDir work;

 private:
  std::string oldTmp_, cwd_;
  std::optional<util::WorkingDir> wd_;
  bool hadTmp_ = false;
};

// Keys and certificates made with openssl: PKCS #8 ("PRIVATE KEY"), PKCS #1 ("RSA PRIVATE KEY"),
// an elliptic-curve key, an encrypted PKCS #1 key, and a certificate of another key.
struct Keys {
  std::string pkcs8, pkcs1, ec, encrypted, cert, pub, otherCert;
  explicit Keys(const TestDir& d) {
    pkcs8 = d / "pkcs8.pem";
    pkcs1 = d / "pkcs1.pem";
    ec = d / "ec.pem";
    encrypted = d / "enc.pem";
    cert = d / "cert.pem";
    pub = d / "pub.pem";
    otherCert = d / "other-cert.pem";
    RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pkcs8});
    RunTool({"openssl", "pkey", "-in", pkcs8, "-traditional", "-out", pkcs1});
    RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
    RunTool({"openssl", "rsa", "-in", pkcs1, "-traditional", "-aes128", "-passout", "pass:secret", "-out", encrypted});
    RunTool({"openssl", "req", "-new", "-x509", "-key", pkcs8, "-subj", "/CN=zarn-test", "-days", "2", "-out", cert});
    RunTool({"openssl", "pkey", "-in", pkcs8, "-pubout", "-out", pub});
    std::string other = d / "other.pem";
    RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other});
    RunTool({"openssl", "req", "-new", "-x509", "-key", other, "-subj", "/CN=other", "-days", "2", "-out", otherCert});
  }
};

}  // namespace zarn::packaging::testing

/*
 * Builds packages from small throwaway projects and checks the results with tar, sha256sum,
 * openssl and a JSON parser, so the builder's output is judged by other programs as well as by its
 * own code. A typical test writes a project, adjusts the default arguments, runs the builder,
 * unpacks the outer archive and, where there is one, looks into the inner archive and its
 * manifest. Failure tests also check that neither a package nor a staging folder is left behind.
 * Some tests call the archive, manifest and signature writers directly to reach cases a whole
 * build does not show. The tests that change a project in mid-run share one global callback, which
 * has to be set before the build starts and which empties itself when it fires.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>

#include "builder_fixture.hpp"
#include "logging/outcome.hpp"
#include "packaging/archive_writers.hpp"
#include "packaging/layers_package.hpp"
#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/package_internal.hpp"
#include "util/archive.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"

namespace zarn::packaging {
namespace {

using testing::BuilderTest;
using testing::DefaultArgs;
using testing::ExpectManifestVerifies;
using testing::Keys;
using testing::ManifestNames;
using testing::MINIMAL_YAML;
using testing::ReadAll;
using testing::RunTool;
using testing::TarMembers;
using testing::TarNames;

// A package run as the entry point ends it, its printing dropped: the error and the exit status.
std::pair<util::Error, int> generateQuietly(const GenerateArgs& a) {
  // The result is reduced to its error, which is empty after a success, so one path serves both
  // outcomes. The exit status comes from the logging code's own mapping, not from the test.
  auto end = testing::RunAsEntryPoint([&] { return GenerateZarnPackage(a).error(); });
  return {end.err, end.status};
}

TEST_F(BuilderTest, BuildsTheLayoutThatRealToolsVerify) {
  // The project mixes files for the package root (descriptor, configuration, metadata), artifacts,
  // and entries the default lists exclude. The empty folder made below must leave no trace, since
  // neither archive is expected to hold folder entries.
  std::string src = project({{"package.yaml", MINIMAL_YAML},
                             {"package_config.ini", "[a]\nb=1\n"},
                             {"app.py", "print('hi')\n"},
                             {"lib/util.py", "X = 1\n"},
                             {"with blank.txt", "blank"},
                             {".git/config", "[core]\n"},
                             {"venvdata/x", "dropped by the venv prefix"},
                             {"package.tar.gz", "an old package"},
                             {".metadata/a/b", "meta"}});
  ::mkdir((work / "project/empty").c_str(), 0755);
  ::chmod((work / "project/app.py").c_str(), 0750);

  auto out = GenerateZarnPackage(DefaultArgs(src));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The old package.tar.gz in the project has a different name from the package built here,
  // because targz is not set. That lets the end of the test check that it was left alone.
  EXPECT_EQ(*out, src + "/package.tar");
  EXPECT_EQ(util::BaseName(*out), PackageFileName("", false));
  EXPECT_TRUE(tmpLeftovers().empty()) << "the staging folder is removed";

  auto members = TarMembers(*out);
  ASSERT_GE(members.size(), 3u);
  // The descriptor and the configuration must be the first two members, in this order. The
  // remaining names are compared sorted, so this test does not fix their order.
  EXPECT_EQ(members[0], "-rw-r--r-- package.yaml");
  EXPECT_EQ(members[1], "-rw-r--r-- package_config.ini");
  std::vector<std::string> names = TarNames(*out);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".metadata/a/b", ".package.metadata", "artifacts.mf", "artifacts.tar.gz",
                                              "package.mf", "package.yaml", "package_config.ini"}));
  for (const auto& m : members) EXPECT_NE(m[0], 'd') << "no directory entries: " << m;

  std::string x = work / "extracted";
  ::mkdir(x.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xf", *out, "-C", x}).exitCode, 0);
  ExpectManifestVerifies(x, "package.mf");
  // The manifest lists each outer member except itself, as it could not hold its own digest. Here
  // the order is part of the check: names are sorted by byte value, so those with a leading dot
  // come first.
  EXPECT_EQ(ManifestNames(x + "/package.mf"),
            (std::vector<std::string>{".metadata/a/b", ".package.metadata", "artifacts.mf", "artifacts.tar.gz",
                                      "package.yaml", "package_config.ini"}));

  auto inner = TarMembers(x + "/artifacts.tar.gz");
  // Modes come from the project: the 0750 set on app.py has to reappear as -rwxr-x---. Names with
  // blanks stay whole because TarMembers takes the rest of the line after the time.
  EXPECT_EQ(inner,
            (std::vector<std::string>{"-rwxr-x--- app.py", "-rw-r--r-- lib/util.py", "-rw-r--r-- with blank.txt"}));
  // sha256sum resolves manifest names against its working directory, so the inner files are
  // unpacked into their own folder and artifacts.mf is moved in beside them before the check.
  std::string ax = work / "artifacts";
  ::mkdir(ax.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xzf", x + "/artifacts.tar.gz", "-C", ax}).exitCode, 0);
  ::rename((x + "/artifacts.mf").c_str(), (ax + "/artifacts.mf").c_str());
  ExpectManifestVerifies(ax, "artifacts.mf");

  auto meta = nlohmann::json::parse(ReadAll(x + "/.package.metadata"));
  auto pi = meta["packageInfo"];
  EXPECT_EQ(pi["buildDirectory"], src);
  EXPECT_EQ(pi["zarnctlVersion"], "1.10.1.0");
  // Sizes are stored as JSON strings, hence the to_string. The compressed size is that of the
  // artifacts.tar.gz actually shipped, not of the outer package.
  EXPECT_EQ(pi["compressedArtifactsSizeInBytes"], std::to_string(util::FileSize(x + "/artifacts.tar.gz").value()));
  // The 70 bytes are app.py 12, lib/util.py 6, "with blank.txt" 5, .git/config 7, venvdata/x 26
  // and the old package.tar.gz 14. The descriptor, the configuration and the metadata file are not
  // part of the sum, so changing any of the six contents changes this number.
  EXPECT_EQ(pi["uncompressedArtifactsSizeInBytes"], "70") << "every staged file counts, excluded ones too";

  EXPECT_EQ(ReadAll(src + "/package.tar.gz"), "an old package") << "an excluded old package stays as it was";
}

TEST_F(BuilderTest, SignsWithPkcs1AndPkcs8KeysVerifiedByOpenssl) {
  Keys keys(work);
  // Both files hold the same RSA key in two encodings, so one certificate and one public key serve
  // both passes.
  for (std::string key : {keys.pkcs8, keys.pkcs1}) {
    SCOPED_TRACE(key);
    // The stale package.cert has the name of the signature file the build writes. It must be
    // replaced by the new signature and must not enter the manifest, because the signature is made
    // over that manifest.
    std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}, {"package.cert", "stale"}});
    GenerateArgs a = DefaultArgs(src);
    a.targz = true;
    a.rsakey = key;
    a.cert = keys.cert;
    auto out = GenerateZarnPackage(a);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    std::string x = work / "x";
    // The extraction folder is shared by both passes and has to be emptied, or files of the first
    // package could satisfy the checks on the second.
    EXPECT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    ASSERT_EQ(RunTool({"tar", "-xzf", *out, "-C", x}).exitCode, 0);
    auto names = ManifestNames(x + "/package.mf");
    EXPECT_EQ(std::count(names.begin(), names.end(), "package.cert"), 0) << "the signature is not listed";
    std::string certFile = ReadAll(x + "/package.cert");
    std::string first = certFile.substr(0, certFile.find('\n'));
    ASSERT_EQ(first.rfind("SHA256(package.mf)= ", 0), 0u);
    // The prefix "SHA256(package.mf)= " is 20 characters long, so the signature starts at index
    // 20. A 2048-bit RSA signature has 256 bytes, which makes 512 hexadecimal digits.
    std::string hex = first.substr(20);
    EXPECT_EQ(hex.size(), 512u);
    // After the signature line the file holds the certificate byte for byte, so a reader can split
    // the two at the first newline.
    EXPECT_EQ(certFile.substr(first.size() + 1), ReadAll(keys.cert));
    std::string sig;
    // openssl expects the raw signature, so each pair of digits becomes one byte: "0a" turns into
    // the single byte 10.
    for (size_t i = 0; i < hex.size(); i += 2)
      sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    work.write("sig.bin", sig);
    // The check uses the public key exported by openssl and the manifest as unpacked, so it covers
    // the bytes that were shipped and does not depend on the builder's own verification.
    auto v =
        RunTool({"openssl", "dgst", "-sha256", "-verify", keys.pub, "-signature", work / "sig.bin", x + "/package.mf"});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_EQ(v.out, "Verified OK\n");
    // Removing the project also removes the package just built inside it, so the second key starts
    // from the same state as the first.
    EXPECT_FALSE(util::RemoveAll(work / "project"));
  }
}

TEST_F(BuilderTest, ACarriedSignatureVerifiesOnlyAgainstItsManifestAndCertificate) {
  Keys keys(work);
  const std::string mf = "SHA256(package.yaml)= 00\n";
  work.write("package.mf", mf);
  // One real signature is made and then varied in the cases below. The call uses bare file names,
  // hence the change of directory, and the error texts expected later carry the same bare names.
  ASSERT_FALSE(testing::InDir(
      work.path(), [&] { return GeneratePackageSignature("package.mf", "package.cert", keys.pkcs8, keys.cert); }));
  const std::string signedFile = ReadAll(work / "package.cert");
  const std::string line = signedFile.substr(0, signedFile.find('\n') + 1);
  std::string flipped = line;
  // Index 20 is the first signature digit, after the 20-character prefix. Swapping it for another
  // valid digit keeps the line well formed, so the failure has to come from the cryptographic
  // check and not from parsing.
  flipped[20] = flipped[20] == '0' ? '1' : '0';
  struct Case {
    std::string name, manifest, certFile, error;
  };
  const std::string noMatch = "The signature in package.cert does not verify against package.mf";
  // The cases separate two kinds of failure: input that parses but does not match, and input that
  // cannot be parsed. The shortened signature loses its last digit along with the newline, which
  // is then put back; the 511 digits left cannot form whole bytes, so it is reported as not
  // hexadecimal. A file that starts with the certificate lacks the signature line, even though its
  // certificate is valid.
  std::vector<Case> cases = {
      {"the manifest it signed", mf, signedFile, ""},
      {"a manifest changed by one byte", "SHA256(package.yaml)= 01\n", signedFile, noMatch},
      {"another build's manifest", mf + "SHA256(a)= 00\n", signedFile, noMatch},
      {"the certificate of another key", mf, line + ReadAll(keys.otherCert), noMatch},
      {"a changed signature", mf, flipped + ReadAll(keys.cert), noMatch},
      {"a shortened signature", mf, line.substr(0, line.size() - 2) + "\n" + ReadAll(keys.cert),
       "The signature in package.cert is not hexadecimal"},
      {"no certificate", mf, line, "package.cert holds no certificate of an RSA key"},
      {"no signature line", mf, ReadAll(keys.cert), "package.cert has no signature line"},
      {"empty", mf, "", "package.cert has no signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = VerifyPackageSignature(c.manifest, c.certFile);
    // A default error counts as false and stands for success, so an empty expected text means that
    // the signature must verify.
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

TEST_F(BuilderTest, RefusesKeysAndCertificatesThatCannotSign) {
  Keys keys(work);
  work.write("package.mf", "SHA256(a)= 00\n");
  work.write("not-a-key.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  work.write("garbage", "no pem here");
  struct Case {
    std::string name, key, cert, error;
  };
  // Each row breaks one input and keeps the other usable, so the message can be traced to a single
  // cause. A file without a certificate gets the same message as a certificate of another key,
  // whereas a missing file gets its own.
  std::vector<Case> cases = {
      {"elliptic-curve key", keys.ec, keys.cert, "UnSupported PKCS key type provided"},
      {"encrypted key", keys.encrypted, keys.cert, "Encrypted private key cannot be used to sign applications"},
      {"certificate of another key", keys.pkcs8, keys.otherCert, "x509 certificate does not match the RSA key"},
      {"no certificate inside", keys.pkcs1, work / "garbage", "x509 certificate does not match the RSA key"},
      {"other PEM block", work / "not-a-key.pem", keys.cert, "Unknown PKCS key block type CERTIFICATE"},
      {"no PEM block", work / "garbage", keys.cert, "No valid blocks found in the rsa key"},
      {"missing key", work / "none.pem", keys.cert, "RSA key is invincible"},
      {"missing certificate", keys.pkcs8, work / "none.pem", "x509 certificate is invincible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = testing::InDir(
        work.path(), [&] { return GeneratePackageSignature("package.mf", "package.cert", c.key, c.cert); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // A refused signing must leave no package.cert behind. It also keeps the rows independent,
    // since they share one folder and one output name.
    EXPECT_FALSE(util::Exists(work / "package.cert"));
  }
}

TEST_F(BuilderTest, AMismatchedCertificateFailsTheBuildAndWritesNoPackage) {
  Keys keys(work);
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
  GenerateArgs a = DefaultArgs(src);
  a.rsakey = keys.pkcs8;
  a.cert = keys.otherCert;
  // At level 1 the fatal line does not end the process, so the step must stop the build itself.
  logging::Log().SetLevel(1);
  auto out = GenerateZarnPackage(a);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "x509 certificate does not match the RSA key");
  EXPECT_FALSE(util::Exists(src + "/package.tar"));
  EXPECT_TRUE(tmpLeftovers().empty());
  auto entry = logging::Log().NewEntry();
  ASSERT_FALSE(entry->Details.empty());
  // The last logged detail must carry the signing failure code, so a caller reading the log entry
  // learns which step failed as well as the text of the error.
  EXPECT_EQ(entry->Details.back()->Code, logging::ErrorDescToCode("PkgSigningFailure"));
}

TEST_F(BuilderTest, ARefusalRemovesTheStagingFolder) {
  Keys keys(work);
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
  GenerateArgs a = DefaultArgs(src);
  a.rsakey = keys.pkcs8;
  a.cert = keys.otherCert;
  const std::string here = *util::Getwd();
  // Unlike the previous test, this one leaves the log level as the fixture set it, so the run ends
  // as a refusal. Going through the entry-point wrapper yields the exit status without ending the
  // test process, and the staging folder and working directory can still be inspected.
  auto [err, status] = generateQuietly(a);
  EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(*util::Getwd(), here);
  EXPECT_TRUE(tmpLeftovers().empty()) << "the staging folder went with the refusal";
}

TEST_F(BuilderTest, EntriesThatAreNotFilesInsideTheTreeAreErrorsNamingThem) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string named;
  };
  std::vector<Case> cases = {
      // A link to a host file is packaged as a link (LinksStayLinksWhateverTheirTarget); one that
      // leads to a FIFO would hang the manifest.
      {"link to a host FIFO",
       [](const std::string& p) { ::symlink((p + "/../host.fifo").c_str(), (p + "/fifo").c_str()); }, "fifo"},
      {"link climbing out", [](const std::string& p) { ::symlink("../../outside", (p + "/up").c_str()); }, "up"},
      {"named pipe", [](const std::string& p) { ::mkfifo((p + "/pipe").c_str(), 0644); }, "pipe"},
      // Enough files before it that they are staged on several threads.
      {"named pipe after many files",
       [](const std::string& p) {
         // Integer division spreads the 300 files over lib0 to lib5 with 50 in each. The pipe's
         // name sorts after all of them, so the error has to surface even when it comes late in a
         // large staging job.
         for (int i = 0; i < 300; ++i) {
           std::string dir = p + "/lib" + std::to_string(i / 50);
           ::mkdir(dir.c_str(), 0755);
           std::ofstream(dir + "/m" + std::to_string(i) + ".py") << "x = " << i << "\n";
         }
         ::mkfifo((p + "/zz-pipe").c_str(), 0644);
       },
       "zz-pipe"},
      {"link to a folder",
       [](const std::string& p) {
         ::mkdir((p + "/d").c_str(), 0755);
         ::symlink("d", (p + "/dl").c_str());
       },
       "dl"},
  };
  work.write("outside", "host data");
  ::mkfifo((work / "host.fifo").c_str(), 0644);
  // At level 1 a fatal line does not end the run, so the failure comes back as an ordinary result
  // whose text can be searched for the entry's name.
  logging::Log().SetLevel(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The project is rebuilt for each case. An entry left by an earlier case would fail the build
    // under the wrong name.
    EXPECT_FALSE(util::RemoveAll(work / "project"));
    std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
    c.make(src);
    auto out = GenerateZarnPackage(DefaultArgs(src));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().Text().find(c.named), std::string::npos) << out.error().Text();
    EXPECT_FALSE(util::Exists(src + "/package.tar"));
    EXPECT_TRUE(tmpLeftovers().empty());
  }
}

TEST_F(BuilderTest, LinksStayLinksWhateverTheirTarget) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"lib/real.py", "code"}});
  ::symlink("lib/real.py", (src + "/alias.py").c_str());
  work.write("host.txt", "host");
  ::symlink((work / "host.txt").c_str(), (src + "/host").c_str());
  auto out = GenerateZarnPackage(DefaultArgs(src));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  auto inner = TarMembers(x + "/artifacts.tar.gz");
  // The inner archive stores links with their target text unchanged, relative or absolute, and
  // TarMembers keeps the arrow part that tar prints. Members are in path order, so alias.py and
  // host come before lib/real.py.
  EXPECT_EQ(inner, (std::vector<std::string>{"lrwxrwxrwx alias.py -> lib/real.py",
                                             "lrwxrwxrwx host -> " + work / "host.txt", "-rw-r--r-- lib/real.py"}));
  // The archive holds the link, but the manifest holds the digest of the content it leads to.
  // alias.py therefore has the same digest as lib/real.py, and host has that of a file outside the
  // project.
  EXPECT_EQ(ReadAll(x + "/artifacts.mf"), "SHA256(alias.py)= " + util::ComputeSHA256Checksum("code") +
                                              "\nSHA256(host)= " + util::ComputeSHA256Checksum("host") +
                                              "\nSHA256(lib/real.py)= " + util::ComputeSHA256Checksum("code") + "\n");
}

TEST_F(BuilderTest, AnArchiveOfAScratchTreeRemovesWhatItReadAndTheProjectKeepsItsFiles) {
  // A staged tree whose links are resolved in the user's tree beside it.
  for (const char* top : {"root", "user"}) {
    // Both trees get the same names and contents, so a digest taken through either is the same.
    // This lets the second run below be compared with the first.
    work.write(std::string(top) + "/a/b.txt", "bee");
    work.write(std::string(top) + "/c.txt", "sea");
    ::symlink("c.txt", (work / top + "/l").c_str());
  }
  std::vector<std::string> none1, none2, none3;
  TarGzOptions opts;
  // With this option a source file is deleted once it has been archived. It takes effect here
  // because links are resolved in the separate user tree; the later call passes an empty path
  // instead and must delete nothing.
  opts.removeRead = true;
  auto r = CreateTarGz(work / "root", work / "out.tar.gz", none1, none2, none3, true, false, RecursiveWalk,
                       work / "user", opts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(TarMembers(work / "out.tar.gz"),
            (std::vector<std::string>{"-rw-r--r-- a/b.txt", "-rw-r--r-- c.txt", "lrwxrwxrwx l -> c.txt"}));
  ASSERT_EQ(r->digests.size(), 3u);
  // Digests follow archive order, so index 2 is the link l. Its target c.txt is archived just
  // before it and may already be gone from root, so the digest has to come from the copy in user.
  EXPECT_EQ(r->digests[2].second, util::ComputeSHA256Checksum("sea")) << "the link hashed before it went";
  // lstat is used because l is a link: stat would also fail on a link whose target has gone, which
  // would not prove that the link itself was removed.
  for (const char* gone : {"root/a/b.txt", "root/c.txt", "root/l"}) {
    struct stat st {};
    EXPECT_NE(::lstat((work / gone).c_str(), &st), 0) << gone;
  }
  EXPECT_TRUE(util::Exists(work / "root/a")) << "folders are left to the tree's removal";
  EXPECT_EQ(ReadAll(work / "user/c.txt"), "sea");

  // Links resolved in the tree itself could lead to a file already removed: nothing goes.
  auto again =
      CreateTarGz(work / "user", work / "again.tar.gz", none1, none2, none3, true, false, RecursiveWalk, "", opts);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->digests, r->digests);
  EXPECT_EQ(ReadAll(work / "user/a/b.txt"), "bee");

  // The package command's staged tree is hard-linked: removing it takes only the links.
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"lib/app.py", "code"}, {"data.bin", "bytes"}});
  auto out = GenerateZarnPackage(DefaultArgs(src));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  for (const auto& [rel, content] : std::map<std::string, std::string>{{"lib/app.py", "code"}, {"data.bin", "bytes"}}) {
    struct stat st {};
    ASSERT_EQ(::stat((src + "/" + rel).c_str(), &st), 0) << rel;
    // A link count of 1 means that no second name for the file survives, so a forgotten staged
    // hard link would show up here as 2.
    EXPECT_EQ(st.st_nlink, 1u) << rel;
    EXPECT_EQ(ReadAll(src + "/" + rel), content);
  }
  EXPECT_TRUE(tmpLeftovers().empty());
}

// A walk may hand over files that lie outside the tree being archived (the project's files, read
// where they lie): they are never removed, and a file replaced since the walk is still archived
// as the copy the walk stamped, with the content it has now.
TEST_F(BuilderTest, FilesReadWhereTheyLieStayAndKeepTheirStamps) {
  work.write("user/a.txt", "one");
  work.write("user/b.txt", "old");
  ::mkdir((work / "scratch").c_str(), 0755);
  // The list imitates a walk: entry 0 is the root itself with an empty relative name, and entries
  // 1 and 2 are files outside it. Their lstat results are kept and handed over later, as a walk
  // made before the archive would do.
  std::vector<FileInfo> listed(3);
  listed[0].path = work / "scratch";
  ASSERT_EQ(::lstat(listed[0].path.c_str(), &listed[0].info), 0);
  for (size_t i = 1; i < 3; ++i) {
    listed[i].rel = i == 1 ? "a.txt" : "b.txt";
    listed[i].path = work / "user" + "/" + listed[i].rel;
    ASSERT_EQ(::lstat(listed[i].path.c_str(), &listed[i].info), 0);
  }
  CopyStamps stamps;
  // Stamps are keyed by device and inode, not by path, and hold the modification time, owner and
  // group to write into the header. The made-up values differ from anything the real files would
  // have, so finding them in the archive proves that the stamps were used.
  stamps[{listed[1].info.st_dev, listed[1].info.st_ino}] = {1111, 4001, 5001};
  stamps[{listed[2].info.st_dev, listed[2].info.st_ino}] = {2222, 4002, 5002};
  // The walk ignores the folder it is given and replays the stored list. The second CreateTarGz
  // call therefore sees the old lstat data even though the disk has changed by then.
  auto walk = [&](const std::string&, const EntryCallback& fn) -> util::Error {
    for (const auto& fi : listed) {
      if (util::Error err = fn(fi)) return err;
    }
    return {};
  };
  std::vector<std::string> none1, none2, none3;
  TarGzOptions opts;
  opts.stamps = &stamps;
  // removeRead is on, yet the two files must survive: they lie in the user tree, not beneath the
  // scratch folder being archived.
  opts.removeRead = true;
  auto r =
      CreateTarGz(work / "scratch", work / "out.tar.gz", none1, none2, none3, true, false, walk, work / "user", opts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ReadAll(work / "user/a.txt"), "one");
  EXPECT_EQ(ReadAll(work / "user/b.txt"), "old");
  ASSERT_EQ(r->digests.size(), 2u);
  EXPECT_EQ(r->digests[1].second, util::ComputeSHA256Checksum("old"));
  auto reader = util::TarReader::Open(work / "out.tar.gz");
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  util::TarHeader h;
  // Expected times double as the selector for owner and group: 1111 belongs to a.txt and 2222 to
  // b.txt. Both contents are three bytes long, so one size fits both.
  for (int64_t want : {1111, 2222}) {
    auto more = (*reader)->Next(h);
    ASSERT_TRUE(more.ok() && *more);
    SCOPED_TRACE(h.name);
    EXPECT_EQ(h.mtime, want);
    EXPECT_EQ(h.uid, want == 1111 ? 4001 : 4002);
    EXPECT_EQ(h.gid, want == 1111 ? 5001 : 5002);
    EXPECT_EQ(h.size, 3);
  }
  // Replaced by a new file, as an editor saves it: no longer the file listed.
  work.write("user/b.new", "new");
  // The rename puts a different inode under the listed path. "new" is as long as "old", so the
  // size alone would not reveal the exchange; the run has to fail and name b.txt instead of
  // archiving the new content under the old stamp.
  ASSERT_EQ(::rename((work / "user/b.new").c_str(), (work / "user/b.txt").c_str()), 0);
  auto replaced =
      CreateTarGz(work / "scratch", work / "out.tar.gz", none1, none2, none3, true, false, walk, work / "user", opts);
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().Text().find("b.txt changed after it was listed"), std::string::npos)
      << replaced.error().Text();
}

TEST_F(BuilderTest, NoCopyLeavesTheProjectUntouchedAndHostileNamesStayNames) {
  // This file name reads like a tar option that runs a command. If it reached a tar command line
  // as an option, a file named pwned could appear, so the test looks for one in the project and in
  // the private TMPDIR and then expects the name as an ordinary member.
  std::string hostile = "--checkpoint-action=exec=touch pwned";
  std::string src = project({{"package.yaml", MINIMAL_YAML},
                             {"app.py", "1"},
                             {hostile, "x"},
                             {".package.metadata", R"({"own":"<kept>"})"},
                             {"artifacts.mf", "from the project"}});
  struct stat before {};
  ::stat((src + "/app.py").c_str(), &before);
  GenerateArgs a = DefaultArgs(src);
  // Without a staged copy the builder reads the project itself, so its generated files must not
  // land there. The project already holds .package.metadata and artifacts.mf, which would be
  // overwritten if it wrote them in place.
  a.noCopy = true;
  a.skipArtifactsCompression = true;
  auto out = GenerateZarnPackage(a);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_FALSE(util::Exists(src + "/pwned"));
  EXPECT_FALSE(util::Exists(work / "tmp/pwned"));
  struct stat after {};
  ASSERT_EQ(::stat((src + "/app.py").c_str(), &after), 0) << "the project keeps its files";
  // Comparing inode numbers also catches a file that was replaced by an identical copy, which a
  // comparison of contents would miss.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(src + "/" + hostile), "x");
  EXPECT_EQ(ReadAll(src + "/.package.metadata"), R"({"own":"<kept>"})") << "the project's own copy is not rewritten";
  EXPECT_EQ(ReadAll(src + "/artifacts.mf"), "from the project");
  auto names = TarNames(*out);
  EXPECT_NE(std::find(names.begin(), names.end(), hostile), names.end());
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  // The packaged metadata carries the generated packageInfo although the project's own file lacks
  // it, so the two are separate files after the build.
  EXPECT_NE(ReadAll(x + "/.package.metadata").find("\"packageInfo\""), std::string::npos);
  ExpectManifestVerifies(x, "package.mf");
}

TEST_F(BuilderTest, ThePackageHasAnOrdinaryFilesModeOnBothRoads) {
  // A new file normally asks for 0666, and a umask of 027 leaves 0640. The unusual mask tells a
  // mode that follows the umask from a fixed 0644 or the 0600 of a private temporary file.
  mode_t old = ::umask(027);
  for (bool noCopy : {false, true}) {
    SCOPED_TRACE(noCopy ? "no copy" : "copy");
    EXPECT_FALSE(util::RemoveAll(work / "project"));
    GenerateArgs a = DefaultArgs(project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}}));
    a.noCopy = noCopy;
    auto out = GenerateZarnPackage(a);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(out->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  ::umask(old);
}

// A package built over an earlier one keeps the earlier file's mode on every road: the inner
// archive written in place, the system tar, gzip, and the files left loose.
TEST_F(BuilderTest, AReplacedPackageKeepsItsMode) {
  // With this umask a newly created package would get 0644. The earlier files have 0600 and 0640,
  // so either mode on the result can only have been taken over from the file it replaced.
  mode_t old = ::umask(022);
  struct Road {
    std::string name;
    bool noCopy, targz, loose;
  };
  for (const auto& road : std::vector<Road>{{"in place", false, false, false},
                                            {"no copy", true, false, false},
                                            {"gzip", false, true, false},
                                            {"loose", false, false, true}}) {
    for (mode_t mode : {0600u, 0640u}) {
      SCOPED_TRACE(::testing::Message() << road.name << " over " << std::oct << mode);
      EXPECT_FALSE(util::RemoveAll(work / "project"));
      GenerateArgs a = DefaultArgs(project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}}));
      a.noCopy = road.noCopy;
      a.targz = road.targz;
      a.skipArtifactsCompression = road.loose;
      // The earlier file must have exactly the name this road will write, so the extension follows
      // targz. The later comparison with the returned path confirms that it was really the file
      // replaced.
      std::string earlier = work.write(road.targz ? "project/package.tar.gz" : "project/package.tar", "old", mode);
      auto out = GenerateZarnPackage(a);
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(*out, earlier);
      struct stat st {};
      ASSERT_EQ(::stat(out->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      // The mode check alone would pass if the old file had been left in place, so the content
      // must have changed too.
      EXPECT_NE(ReadAll(*out), "old");
    }
  }
  ::umask(old);
}

TEST_F(BuilderTest, WithoutInnerArchiveTheArchiveHoldsEveryListedFile) {
  // There are two ways to a package without an inner archive: an application of type vm, with no
  // flag set, and the skip flag on an ordinary project. Both must give the same layout, so they
  // share the checks below.
  std::string vmYaml = "descriptor-schema-version: \"2.10\"\ninfo:\n  name: v\n  version: \"1\"\napp:\n  type: vm\n";
  struct Case {
    std::string name, yaml;
    bool skipFlag;
  };
  for (const auto& c : std::vector<Case>{{"vm application", vmYaml, false}, {"skip flag", MINIMAL_YAML, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(util::RemoveAll(work / "project"));
    EXPECT_FALSE(util::RemoveAll(work / "x"));
    std::string src =
        project({{"package.yaml", c.yaml}, {"disk.qcow2", "disk"}, {"sub/dir/f", "deep"}, {".git/HEAD", "excluded"}});
    GenerateArgs a = DefaultArgs(src);
    a.skipArtifactsCompression = c.skipFlag;
    auto out = GenerateZarnPackage(a);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    auto names = TarNames(*out);
    std::sort(names.begin(), names.end());
    // There is no artifacts.tar.gz and no artifacts.mf here; project files sit directly in the
    // outer archive under their relative paths. The exclude list still applies, so .git/HEAD is
    // missing.
    EXPECT_EQ(names,
              (std::vector<std::string>{".package.metadata", "disk.qcow2", "package.mf", "package.yaml", "sub/dir/f"}));
    std::string x = work / "x";
    ::mkdir(x.c_str(), 0755);
    RunTool({"tar", "-xf", *out, "-C", x});
    ExpectManifestVerifies(x, "package.mf");
    auto listed = ManifestNames(x + "/package.mf");
    std::sort(listed.begin(), listed.end());
    // The manifest is the one archive member it does not list. Once that name is taken out, the
    // two sorted lists must be equal, so a file missing from either side fails the test.
    names.erase(std::find(names.begin(), names.end(), "package.mf"));
    EXPECT_EQ(listed, names);
    auto pi = nlohmann::json::parse(ReadAll(x + "/.package.metadata"))["packageInfo"];
    // The size fields count what goes through the inner archive. Without one they are zero, even
    // though disk.qcow2 and sub/dir/f are packaged.
    EXPECT_EQ(pi["compressedArtifactsSizeInMB"], "0.00");
    EXPECT_EQ(pi["uncompressedArtifactsSizeInBytes"], "0");
  }
}

TEST_F(BuilderTest, IncludeListNamesAndPackageNames) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"rootfs.img", "fs"}, {"other", "o"}});
  GenerateArgs a = DefaultArgs(src);
  // The same name is put in both lists, so the test shows that including wins over excluding. An
  // include list also shuts out the rest: the file named other is on neither list and is still
  // left out.
  a.includeFileList = {"rootfs.img"};
  a.excludeFileList.push_back("rootfs.img");
  a.pkgName = "app.tar.gz";
  a.targz = false;
  auto out = GenerateZarnPackage(a);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The extension depends on targz, not on what the name looks like: with targz off, app.tar.gz
  // gets .tar appended. With targz on, further below, the same name already has the right ending
  // and stays as it is.
  EXPECT_EQ(*out, src + "/app.tar.gz.tar");
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  EXPECT_EQ(TarNames(x + "/artifacts.tar.gz"), std::vector<std::string>{"rootfs.img"});
  EXPECT_EQ(ManifestNames(x + "/artifacts.mf"), std::vector<std::string>{"rootfs.img"});

  a.targz = true;
  a.includeFileList.clear();
  auto gz = GenerateZarnPackage(a);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(*gz, src + "/app.tar.gz");
}

TEST_F(BuilderTest, PipInstallsALocalProjectIntoModules) {
  // A local project with an in-tree build backend: pip builds it without any index.
  std::string lib = work / "tinylib";
  // The project brings its own build backend, which writes a minimal wheel by hand. Its list of
  // build requirements is empty, so pip has nothing to download before it can build.
  work.write("tinylib/tinylib/__init__.py", "X = 1\n");
  work.write("tinylib/pyproject.toml",
             "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n");
  work.write("tinylib/backend.py",
             "import os, zipfile\n"
             "def build_wheel(wd, config_settings=None, metadata_directory=None):\n"
             "    name = 'tinylib-0.1-py3-none-any.whl'\n"
             "    with zipfile.ZipFile(os.path.join(wd, name), 'w') as z:\n"
             "        z.write(os.path.join('tinylib', '__init__.py'), 'tinylib/__init__.py')\n"
             "        d = 'tinylib-0.1.dist-info/'\n"
             "        z.writestr(d + 'METADATA', 'Metadata-Version: 2.1\\nName: tinylib\\nVersion: 0.1\\n')\n"
             "        z.writestr(d + 'WHEEL', 'Wheel-Version: 1.0\\nGenerator: t\\nRoot-Is-Purelib: true\\nTag: "
             "py3-none-any\\n')\n"
             "        z.writestr(d + 'RECORD', '')\n"
             "    return name\n");
  // The requirements file names the library by its absolute path, so pip finds it wherever the
  // requirements file has been staged.
  std::string src =
      project({{"package.yaml", MINIMAL_YAML}, {"app.py", "import tinylib\n"}, {"requirements.txt", lib + "\n"}});
  // This variable forbids pip to use a package index, so the test does not depend on a network. It
  // is unset straight after the build, ahead of the assertion, so a failed build does not carry it
  // into later tests.
  setenv("PIP_NO_INDEX", "1", 1);
  auto out = GenerateZarnPackage(DefaultArgs(src));
  unsetenv("PIP_NO_INDEX");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  auto inner = TarNames(x + "/artifacts.tar.gz");
  EXPECT_NE(std::find(inner.begin(), inner.end(), "modules/tinylib/__init__.py"), inner.end());
  EXPECT_NE(std::find(inner.begin(), inner.end(), "requirements.txt"), inner.end());
  // The installed modules appear in the package but not in the project folder, so repeated builds
  // do not pile up files there.
  EXPECT_FALSE(util::Exists(src + "/modules")) << "pip works on the staged copy";

  // Without pip the package is built all the same.
  std::string old = getenv("PATH");
  // An empty search path stands in for a machine without pip. It is restored before the result is
  // checked, since later tests start tar and openssl by bare name.
  setenv("PATH", "/nonexistent", 1);
  auto again = GenerateZarnPackage(DefaultArgs(src));
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(again.ok());
}

TEST_F(BuilderTest, AStagingFolderInsideTheProjectIsNeverWalkedInto) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}});
  ::mkdir((src + "/.cache").c_str(), 0700);
  // With TMPDIR inside the project, the staging folder appears in the tree being packaged. If the
  // walk entered it, the build would package its own working files, so the inner archive must hold
  // app.py alone.
  setenv("TMPDIR", (src + "/.cache").c_str(), 1);
  auto out = GenerateZarnPackage(DefaultArgs(src));
  setenv("TMPDIR", (work / "tmp").c_str(), 1);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  RunTool({"tar", "-xf", *out, "-C", x});
  EXPECT_EQ(TarNames(x + "/artifacts.tar.gz"), std::vector<std::string>{"app.py"});
  std::vector<std::string> left;
  // tmpLeftovers looks only into the fixture's own TMPDIR, so the folder used here needs a walk of
  // its own.
  EXPECT_FALSE(util::WalkTree(src + "/.cache", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (!w.rel.empty()) left.push_back(w.rel);
    return util::WalkAction::Continue;
  }));
  EXPECT_TRUE(left.empty()) << "the staging folder is removed";
}

TEST_F(BuilderTest, DefaultHeadersMakeRepeatableInnerArchives) {
  std::string src = project({{"package.yaml", MINIMAL_YAML}, {"a.py", "1"}, {"lib/b.py", "2"}});
  std::vector<std::string> tars;
  for (int i = 0; i < 2; ++i) {
    // The second pass gives a.py another modification time, so the two archives can only be equal
    // if the headers do not carry the project's times. It also finds the package.tar of the first
    // pass in the project, and equality shows that this was not packaged either.
    if (i == 1) {
      ::chmod((src + "/a.py").c_str(), 0644);
      struct timespec times[2] = {{1000, 0}, {1000, 0}};
      ::utimensat(AT_FDCWD, (src + "/a.py").c_str(), times, 0);
    }
    GenerateArgs a = DefaultArgs(src);
    a.defFileInfoHeader = true;
    auto out = GenerateZarnPackage(a);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    std::string x = work / ("x" + std::to_string(i));
    ::mkdir(x.c_str(), 0755);
    RunTool({"tar", "-xf", *out, "-C", x});
    // The archives are compared after decompression, so the test pins the tar bytes and leaves the
    // gzip header and compression out of it.
    tars.push_back(RunTool({"gzip", "-dc", x + "/artifacts.tar.gz"}).out);
    auto listing = RunTool({"tar", "-tvzf", x + "/artifacts.tar.gz"}).out;
    EXPECT_NE(listing.find("0/0"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1970-01-01"), std::string::npos) << listing;
  }
  EXPECT_EQ(tars[0], tars[1]);
}

TEST(OuterArchiveOrder, IsAStrictOrderByRankSizeAndPath) {
  auto fi = [](const std::string& rel, off_t size) {
    FileInfo f;
    f.rel = rel;
    f.info.st_size = size;
    return f;
  };
  // The sizes make rank and size disagree: package.yaml with 900 bytes must come before
  // package_config.ini with 10, so rank decides first. The files a, b and package.mf all have 300
  // bytes and fall back to path order, and the 5 MiB artifact archive goes last.
  std::vector<FileInfo> files = {fi("artifacts.tar.gz", 5 << 20), fi("package.mf", 300),   fi("b", 300),
                                 fi("package_config.ini", 10),    fi("package.yaml", 900), fi("a", 300),
                                 fi(".metadata/package.yaml", 1)};
  std::sort(files.begin(), files.end(), FilesLess);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.rel);
  EXPECT_EQ(order, (std::vector<std::string>{".metadata/package.yaml", "package.yaml", "package_config.ini", "a", "b",
                                             "package.mf", "artifacts.tar.gz"}));
  // std::sort has undefined behaviour if an element can be less than itself or two elements less
  // than each other. The inner check asks for exactly one true direction per pair of different
  // paths, so no ties remain and the archive order does not depend on the input order.
  for (const auto& a : files) {
    EXPECT_FALSE(FilesLess(a, a)) << "irreflexive: " << a.rel;
    for (const auto& b : files) {
      if (a.rel != b.rel) {
        EXPECT_NE(FilesLess(a, b), FilesLess(b, a)) << a.rel << " / " << b.rel;
      }
    }
  }
}

TEST_F(BuilderTest, ArchiveWritersFailOnAFullDisk) {
  work.write("root/data", std::string(64 << 10, 'a'));
  std::vector<std::string> none1, none2, none3;
  util::Result<TarGzResult> r = util::Error::New("not run");
  {
    // The source has 64 KiB and the archive is written uncompressed, so a 16 KiB limit on file
    // size cuts the write off partway, much as a full disk would. The braces end the limit's scope
    // before the results are checked.
    zarn::testing::FileSizeLimit limit(16 << 10);
    r = CreateTarGz(work / "root", work / "out.tar", none1, none2, none3, false, false, RecursiveWalk);
  }
  EXPECT_FALSE(r.ok());
  // The partly written archive must be removed as well as reported, or a later step could take the
  // truncated file for a finished one.
  EXPECT_FALSE(util::Exists(work / "out.tar"));
  util::Error mf;
  {
    // The single line "SHA256(a)= " with 64 digits and a newline has 76 bytes, so it cannot fit
    // into 10. Such a small file may fail only when buffered data is flushed, so this also covers
    // errors that arrive late in the writing.
    zarn::testing::FileSizeLimit limit(10);
    mf = WriteManifestFile(work / "m.mf", {{"a", std::string(64, '0')}});
  }
  EXPECT_TRUE(mf);
  EXPECT_FALSE(util::Exists(work / "m.mf"));
}

// The swap a test makes once the project is listed and before a file of it is read.
std::function<void()> g_afterListing;
void afterListing() {
  // The callback is taken out of the global before it runs, so it fires at most once per build. An
  // empty global afterwards is how the tests know that the swap really happened; without that
  // check, a build that skipped the hook would look like a different failure.
  if (auto swap = std::exchange(g_afterListing, nullptr)) swap();
}

// The three ways the builder reads a project: where it lies, staged as hard links, no copy.
struct ReadRoad {
  std::string name;
  std::function<void(GenerateArgs&)> set;
};
// The list is built once and lives until the program ends, so callers may keep the reference. A
// test that loops over it covers a new way of reading as soon as it is added here.
const std::vector<ReadRoad>& readRoads() {
  static const std::vector<ReadRoad> roads = {
      {"read where they lie", [](GenerateArgs&) {}},
      {"staged as hard links", [](GenerateArgs& a) { a.skipArtifactsCompression = true; }},
      {"no copy", [](GenerateArgs& a) { a.noCopy = true; }},
  };
  return roads;
}

TEST_F(BuilderTest, AnEntryReplacedAfterTheListingFailsTheRunAndNothingFromOutsideIsPackaged) {
  const std::string OUTSIDE = "bytes from outside the project";
  work.write("outside/a.txt", OUTSIDE);
  work.write("outside/b.txt", OUTSIDE);
  struct Case {
    std::string name;
    std::function<void(const std::string& src)> swap;
    std::set<std::string> holdingOutside;  // project files with the outside bytes afterwards
  };
  // The two swaps attack different assumptions: the first changes what a folder on the path leads
  // to, the second leaves the path alone and changes the file at its end. The second puts the
  // outside bytes into the project itself, so zz/a.txt is expected to hold them afterwards.
  std::vector<Case> swaps = {
      {"a folder replaced by a link to an outside folder",
       [&](const std::string& src) {
         ASSERT_EQ(::rename((src + "/zz").c_str(), (work / "aside").c_str()), 0);
         ASSERT_EQ(::symlink((work / "outside").c_str(), (src + "/zz").c_str()), 0);
       },
       {}},
      {"a file replaced by another file",
       [&](const std::string& src) {
         work.write("project/zz/a.new", OUTSIDE);
         ASSERT_EQ(::rename((src + "/zz/a.new").c_str(), (src + "/zz/a.txt").c_str()), 0);
       },
       {"zz/a.txt"}},
  };
  const auto& roads = readRoads();
  SetAfterListingHookForTesting(afterListing);
  for (const auto& c : swaps) {
    for (const auto& road : roads) {
      SCOPED_TRACE(c.name + ", " + road.name);
      EXPECT_FALSE(util::RemoveAll(work / "project"));
      // The first swap renames zz to this place, and renaming onto a folder that is not empty
      // fails. It must therefore be gone before each run.
      EXPECT_FALSE(util::RemoveAll(work / "aside"));
      std::string src =
          project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}, {"zz/a.txt", "a"}, {"zz/b.txt", "b"}});
      GenerateArgs a = DefaultArgs(src);
      road.set(a);
      // The callback refers to this pass's case and source path by reference. That holds because
      // it fires during the build in the next line, while both still exist.
      g_afterListing = [&] { c.swap(src); };
      auto [err, status] = generateQuietly(a);
      EXPECT_FALSE(g_afterListing) << "the swap was made";
      EXPECT_EQ(status, 1);
      // Both swaps are reported under zz/a.txt. For the replaced folder this means the error names
      // the first listed file that can no longer be reached, not the folder.
      EXPECT_NE(err.Text().find("zz/a.txt changed after it was listed"), std::string::npos) << err.Text();
      std::set<std::string> holding;
      // The walk searches the project for the outside bytes in regular files. After the folder
      // swap zz is a link and is not entered, so the expected set is empty even though the outside
      // folder holds those bytes.
      EXPECT_FALSE(util::WalkTree(src, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
        if (S_ISREG(w.st.st_mode) && ReadAll(w.path).find(OUTSIDE) != std::string::npos) holding.insert(w.rel);
        return util::WalkAction::Continue;
      }));
      EXPECT_EQ(holding, c.holdingOutside) << "no package or other output carries the outside bytes";
      EXPECT_FALSE(util::Exists(src + "/package.tar"));
      EXPECT_FALSE(util::Exists(src + "/package.tar.gz"));
      EXPECT_TRUE(tmpLeftovers().empty());
    }
  }
  // The hook is process-wide state, so it is taken out again to keep later builds in this program
  // from calling it.
  SetAfterListingHookForTesting(nullptr);
}

// A link is read from its folder beneath the project: the folder replaced by a link to an outside
// folder, whose link of that name leads to an outside file, fails the run naming the link.
TEST_F(BuilderTest, AFolderHoldingALinkReplacedAfterTheListingFailsTheRunNamingTheLink) {
  const std::string OUTSIDE = "bytes from outside the project";
  work.write("outside/secret.txt", OUTSIDE);
  // The outside folder holds a link with the same name as the project's, sub/lnk. After the swap
  // that path still leads to a link, so checking only the kind of the entry would not reveal the
  // change.
  ASSERT_EQ(::symlink("secret.txt", (work / "outside/lnk").c_str()), 0);
  const auto& roads = readRoads();
  SetAfterListingHookForTesting(afterListing);
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EXPECT_FALSE(util::RemoveAll(work / "project"));
    EXPECT_FALSE(util::RemoveAll(work / "aside"));
    std::string src = project({{"package.yaml", MINIMAL_YAML}, {"app.py", "1"}, {"data.txt", "data"}});
    ::mkdir((src + "/sub").c_str(), 0755);
    // Before the swap this link is acceptable, as it leads to data.txt inside the project. A
    // failure can then only be due to the replaced folder.
    ASSERT_EQ(::symlink("../data.txt", (src + "/sub/lnk").c_str()), 0);
    GenerateArgs a = DefaultArgs(src);
    road.set(a);
    g_afterListing = [&] {
      ASSERT_EQ(::rename((src + "/sub").c_str(), (work / "aside").c_str()), 0);
      ASSERT_EQ(::symlink((work / "outside").c_str(), (src + "/sub").c_str()), 0);
    };
    auto [err, status] = generateQuietly(a);
    EXPECT_FALSE(g_afterListing) << "the swap was made";
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.Text().find("sub/lnk changed after it was listed"), std::string::npos) << err.Text();
    EXPECT_FALSE(util::Exists(src + "/package.tar"));
    EXPECT_FALSE(util::Exists(src + "/package.tar.gz"));
    EXPECT_TRUE(tmpLeftovers().empty());
  }
  SetAfterListingHookForTesting(nullptr);
}

// The package root takes its files out of the project's tree: a link among them is staged as the
// regular file it leads to inside the project, and one that leads elsewhere is refused by name
// before what it leads to is read, on every road that builds a package root from the project.
TEST_F(BuilderTest, ALinkAmongThePackageRootFilesBecomesTheFileItLeadsToOrIsRefused) {
  // The outside file is a valid descriptor with a marker in a YAML comment, so parsing it would
  // succeed and only the link check can refuse it. If its content were read and echoed in a
  // message, the marker would appear in the captured output.
  const std::string OUTSIDE = "# OUTSIDE-SECRET\n" + std::string(MINIMAL_YAML);
  work.write("outside.yaml", OUTSIDE);
  work.write("layers/layer_list.json", R"({"layers":[]})");
  struct Case {
    std::string name;
    std::string link, target;
    std::string refused;  // "" when it packages
  };
  const std::string project_ = work / "project";
  // One step is followed, and it must end at a regular file inside the project. alias.yaml leads
  // to a file that would be acceptable, but it is itself a link and is refused. Relative targets
  // count from the link's own folder, so ../real.yaml from .metadata/a stays inside the project
  // while ../../outside.yaml leaves it. Accepted targets all hold the same text, so one content
  // check serves them.
  std::vector<Case> cases = {
      {"descriptor to a file beside it", "package.yaml", "real.yaml", ""},
      {"descriptor to a file in a folder", "package.yaml", "conf/real.yaml", ""},
      {"descriptor by its absolute path inside", "package.yaml", project_ + "/real.yaml", ""},
      {"configuration to a file beside it", "package_config.ini", "real.yaml", ""},
      {"a metadata file out of its folder", ".metadata/a", "../real.yaml", ""},
      {"descriptor out of the project", "package.yaml", "../outside.yaml", "package.yaml"},
      {"descriptor to an absolute path outside", "package.yaml", work / "outside.yaml", "package.yaml"},
      {"descriptor to a link", "package.yaml", "alias.yaml", "package.yaml"},
      {"descriptor to a folder", "package.yaml", "conf", "package.yaml"},
      {"configuration out of the project", "package_config.ini", "../outside.yaml", "package_config.ini"},
      {"configuration to a link", "package_config.ini", "alias.yaml", "package_config.ini"},
      {"configuration to a folder", "package_config.ini", "conf", "package_config.ini"},
      {"a metadata file out of the project", ".metadata/a", "../../outside.yaml", ".metadata/a"},
  };
  struct Road {
    std::string name;
    std::function<util::Error(const std::string& src)> run;
  };
  std::vector<Road> roads;
  for (const auto& r : readRoads()) {
    roads.push_back({r.name, [set = r.set](const std::string& src) {
                       GenerateArgs a = DefaultArgs(src);
                       set(a);
                       return GenerateZarnPackage(a).error();
                     }});
  }
  roads.push_back({"layers package", [this](const std::string& src) {
                     GenerateArgs a;
                     // This builder is run from within the project with "." as its source, unlike
                     // the other roads, which get an absolute path. Links with absolute targets
                     // inside the project must be recognised either way.
                     a.sourceFolder = ".";
                     a.skipValidation = true;
                     return testing::InDir(src, [&] { return GenerateZarnLayersPackage(a, work / "layers"); }).error();
                   }});
  for (const auto& c : cases) {
    for (const auto& road : roads) {
      SCOPED_TRACE(c.name + ", " + road.name);
      EXPECT_FALSE(util::RemoveAll(work / "project"));
      std::string src = project(
          {{"real.yaml", MINIMAL_YAML}, {"conf/real.yaml", MINIMAL_YAML}, {"app.py", "1"}, {".metadata/b", "meta"}});
      ASSERT_EQ(::symlink("real.yaml", (src + "/alias.yaml").c_str()), 0);
      // The descriptor is written as a plain file only when the case does not replace it by a
      // link, since symlink fails if the name is already taken. The .metadata/b file above also
      // creates the folder that the metadata cases need.
      if (c.link != "package.yaml") work.write("project/package.yaml", MINIMAL_YAML);
      ASSERT_EQ(::symlink(c.target.c_str(), (src + "/" + c.link).c_str()), 0);
      const auto [err, status, out] = testing::RunAsEntryPoint([&] { return road.run(src); });
      // This is checked before the branch, so it holds for accepted and refused links alike.
      EXPECT_EQ(out.find("OUTSIDE-SECRET"), std::string::npos) << out;
      if (!c.refused.empty()) {
        EXPECT_EQ(status, 1) << err.Text();
        // The message must give the link's path within the project and its target text exactly as
        // stored. It is looked for both in the returned error and in the printed output, so the
        // user sees it too.
        const std::string line = "Error: " + c.refused + " is a link to " + c.target;
        EXPECT_NE(err.Text().find(line), std::string::npos) << err.Text();
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_FALSE(util::Exists(src + "/package.tar"));
        EXPECT_TRUE(tmpLeftovers().empty());
        continue;
      }
      ASSERT_EQ(status, 0) << err.Text();
      std::string x = work / "x";
      EXPECT_FALSE(util::RemoveAll(x));
      ::mkdir(x.c_str(), 0755);
      ASSERT_EQ(RunTool({"tar", "-xf", src + "/package.tar", "-C", x}).exitCode, 0);
      struct stat st {};
      // lstat does not follow links, so a link that had been packaged as a link would be seen as
      // one here. The content check after it would not notice, as it reads through links.
      ASSERT_EQ(::lstat((x + "/" + c.link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "a regular file in the package";
      EXPECT_EQ(ReadAll(x + "/" + c.link), MINIMAL_YAML);
      ExpectManifestVerifies(x, "package.mf");
      struct stat kept {};
      EXPECT_EQ(::lstat((src + "/" + c.link).c_str(), &kept), 0);
      // Turning the link into a file must happen in the package only; the project's own entry has
      // to be a link still after the build.
      EXPECT_TRUE(S_ISLNK(kept.st_mode)) << "the project keeps its link";
    }
  }
}

}  // namespace
}  // namespace zarn::packaging

// The built-in SSH client's host-key check against an OpenSSH known-hosts file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <sstream>

#include "fakes/test_pki.hpp"
#include "net/ssh_shell.hpp"
#include "util/checksum.hpp"
#include "util/process.hpp"

namespace zarn::net {
namespace {

// "|1|salt|hmac" as OpenSSH hashes a host name.
std::string hashedName(const std::string& name) {
  // A fixed salt makes the hashed name the same on each run. Its 20 bytes equal the length of a
  // SHA-1 digest.
  const std::string salt(20, '\x07');
  unsigned char mac[20];
  unsigned int len = 0;
  // The salt is the HMAC key and the host name the message; swapped, the hash would match no
  // lookup.
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return "|1|" + util::Base64Encode(salt) + "|" + util::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

// A new public key of the type as ssh-keygen names it ("ecdsa"): its type name and base64 form as
// a known-hosts line writes them; empty where ssh-keygen is missing.
struct PublicKey {
  std::string type, base64;
};
PublicKey newKey(const fakes::TempDir& dir, const std::string& type) {
  // The counter gives each key its own file name, since one test makes several keys in the same
  // folder and ssh-keygen asks before it overwrites a file.
  static int n = 0;
  const std::string file = dir.file("key" + std::to_string(++n));
  // The empty passphrase after -N keeps ssh-keygen from prompting for one, which would stall the
  // test.
  auto r = util::RunProcess({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", file});
  if (!r.ok() || r->exitCode != 0) return {};
  // The .pub file holds type, base64 and a comment. Reading two words takes the first two and
  // leaves the comment out.
  std::istringstream in(fakes::ReadTestFile(file + ".pub"));
  PublicKey k;
  in >> k.type >> k.base64;
  return k;
}

// Each case writes a whole known-hosts file, looks up one host and key in it, and compares both
// the verdict and the line number reported.
TEST(SshKnownHosts, ListedChangedAndNotListed) {
  auto api = LoadSsh();
  if (!api) GTEST_SKIP() << api.error().Text();
  fakes::TempDir dir;
  const std::string file = dir.file("known_hosts");
  // The first two keys share a type, which the "changed" cases need: another key of the same type
  // is a change, while a key of another type leaves the host not listed.
  const PublicKey key = newKey(dir, "ecdsa"), other = newKey(dir, "ecdsa"), ed = newKey(dir, "ed25519"),
                  rsa = newKey(dir, "rsa");
  // Must come before the cases are built, because empty keys would make malformed lines.
  if (key.base64.empty()) GTEST_SKIP() << "no ssh-keygen here";
  auto line = [](const std::string& name, const PublicKey& k) { return name + " " + k.type + " " + k.base64 + "\n"; };
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    PublicKey key;
    KnownHost want;
    // Counted from 1, comment lines included; it stays 0 for each verdict other than Revoked.
    size_t line = 0;  // of a revoked key
  };
  auto revoked = [](const std::string& names, const PublicKey& k) {
    return "@revoked " + names + " " + k.type + " " + k.base64 + "\n";
  };
  const std::vector<Case> cases = {
      {"plain", line("[devhost]:2222", key), "[devhost]:2222", key, KnownHost::Listed},
      {"among others", line("a,b,[devhost]:2222", key), "[devhost]:2222", key, KnownHost::Listed},
      {"hashed", line(hashedName("[devhost]:2222"), key), "[devhost]:2222", key, KnownHost::Listed},
      {"rsa", line("[devhost]:2222", rsa), "[devhost]:2222", rsa, KnownHost::Listed},
      {"changed", line("[devhost]:2222", other), "[devhost]:2222", key, KnownHost::Changed},
      {"hashed and changed", line(hashedName("devhost"), other), "devhost", key, KnownHost::Changed},
      {"one of two keys of the type", line("devhost", other) + line("devhost", key), "devhost", key, KnownHost::Listed},
      {"port 22 by the bare host", line("devhost", key), "devhost", key, KnownHost::Listed},
      {"another port", line("[devhost]:2223", other), "[devhost]:2222", key, KnownHost::NotListed},
      {"the bare host is port 22 only", line("devhost", other), "[devhost]:2222", key, KnownHost::NotListed},
      {"another key type", line("[devhost]:2222", other), "[devhost]:2222", ed, KnownHost::NotListed},
      {"unreadable lines passed over",
       "# comment\n\n@cert-authority *.x " + ed.type + " " + ed.base64 + "\n@revoked devhost " + other.type + " " +
           other.base64 + "\n@revokedx devhost " + key.type + " " + key.base64 +
           "\n@revoked\ndevhost sk-unknown-type AAAA\ndevhost " + key.type + " AAAA\n" + line("devhost", key),
       "devhost", key, KnownHost::Listed},
      {"revoked", revoked("[devhost]:2222", key), "[devhost]:2222", key, KnownHost::Revoked, 1},
      {"revoked, whatever else is listed",
       line("devhost", key) + "# x\n" + revoked("devhost", key) + revoked("devhost", key), "devhost", key,
       KnownHost::Revoked, 3},
      {"revoked for every host", line("devhost", key) + "\t" + revoked("*", key), "devhost", key, KnownHost::Revoked,
       2},
      {"revoked by a hashed name", revoked(hashedName("devhost"), key), "devhost", key, KnownHost::Revoked, 1},
      {"revoked for another host", revoked("other", key) + line("devhost", key), "devhost", key, KnownHost::Listed},
      {"another key revoked", revoked("devhost", other), "devhost", key, KnownHost::NotListed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::WriteTestFile(file, c.text);
    auto got = CheckKnownHost(**api, file, c.host, c.key.type, c.key.base64);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->state, c.want);
    EXPECT_EQ(got->line, c.line);
  }
  // A file that does not exist is no error, only a host not yet listed. A path that exists but
  // cannot be read must fail, so that it is not taken for an unknown host.
  auto missing = CheckKnownHost(**api, dir.file("none/known_hosts"), "devhost", key.type, key.base64);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->state, KnownHost::NotListed);
  EXPECT_FALSE(CheckKnownHost(**api, dir.path(), "devhost", key.type, key.base64).ok()) << "a folder cannot be read";
}

TEST(SshKnownHosts, RecordingAppendsAndKeepsTheMode) {
  auto api = LoadSsh();
  if (!api) GTEST_SKIP() << api.error().Text();
  fakes::TempDir dir;
  const std::string file = dir.file(".ssh/known_hosts");
  const PublicKey k1 = newKey(dir, "ecdsa"), k2 = newKey(dir, "ed25519");
  if (k1.base64.empty()) GTEST_SKIP() << "no ssh-keygen here";
  // A returned error tests as true, so false means the line was recorded. The .ssh folder did not
  // exist: the call has to create it, closed to other users, along with the file.
  ASSERT_FALSE(RecordKnownHost(file, "[devhost]:2222", k1.type, k1.base64));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(file.c_str(), 0600);
  // A last line without its line end gets one before the new line.
  fakes::WriteTestFile(file, fakes::ReadTestFile(file) + "# no end");
  // The file was set to 0600 above, unlike the 0644 it was created with, so the mode check below
  // can tell keeping the mode from setting it anew.
  ASSERT_FALSE(RecordKnownHost(file, "devhost", k2.type, k2.base64));
  EXPECT_EQ(fakes::ReadTestFile(file),
            "[devhost]:2222 ecdsa-sha2-nistp256 " + k1.base64 + "\n# no end\ndevhost ssh-ed25519 " + k2.base64 + "\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reads the recorded line back through the check, which shows that both agree on the format even
  // after a line that had no end.
  auto got = CheckKnownHost(**api, file, "devhost", k2.type, k2.base64);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->state, KnownHost::Listed);
}

// Port 22 gives the bare host and another port the bracketed form, the same two forms the lookup
// cases use.
TEST(SshShell, KnownHostNames) {
  EXPECT_EQ(SshKnownHostName("devhost", 22), "devhost");
  EXPECT_EQ(SshKnownHostName("devhost", 2222), "[devhost]:2222");
}

TEST(SshShell, AMissingLibraryIsNamedWithItsPackage) {
  // The name set here outlasts this test, so the real one is put back right after the call, before
  // the result is examined.
  SetSshLibraryForTest("libzarn-test-missing-ssh.so.4");
  // An empty request is enough, since the failure to load the library is reported before anything
  // in the request matters.
  util::Error err = RunSshShell({});
  SetSshLibraryForTest(SSH_LIBRARY);
  EXPECT_NE(err.Text().find("cannot load libzarn-test-missing-ssh.so.4, the SSH library (install libssh-4)"),
            std::string::npos)
      << err.Text();
}

}  // namespace
}  // namespace zarn::net

// The built-in SSH client's host-key check against an OpenSSH known-hosts file, and the terminal
// modes it asks for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "fakes/test_pki.hpp"
#include "net/ssh_shell.hpp"
#include "util/checksum.hpp"

namespace zarn::net {
namespace {

// "|1|salt|hmac" as OpenSSH hashes a host name.
std::string hashedName(const std::string& name) {
  const std::string salt(20, '\x07');
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return "|1|" + util::Base64Encode(salt) + "|" + util::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

// A host key as the server sends it: its type name and 32 bytes, each behind its length.
std::string wireKey(const std::string& type, char fill) {
  auto field = [](const std::string& v) {
    const auto n = static_cast<uint32_t>(v.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           v;
  };
  return field(type) + field(std::string(32, fill));
}

TEST(SshKnownHosts, ListedChangedAndNotListed) {
  auto api = LoadSsh2();
  if (!api) GTEST_SKIP() << api.error().Text();
  fakes::TempDir dir;
  const std::string file = dir.file("known_hosts");
  const std::string key = wireKey("ecdsa-sha2-nistp256", 'a'), other = wireKey("ecdsa-sha2-nistp256", 'b');
  const int ecdsa = LIBSSH2_HOSTKEY_TYPE_ECDSA_256, ed = LIBSSH2_HOSTKEY_TYPE_ED25519;
  auto line = [](const std::string& name, const std::string& type, const std::string& k) {
    return name + " " + type + " " + util::Base64Encode(k) + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    int type;
    KnownHost want;
  };
  const std::vector<Case> cases = {
      {"plain", line("[devhost]:2222", "ecdsa-sha2-nistp256", key), "[devhost]:2222", ecdsa, KnownHost::Listed},
      {"among others", line("a,b,[devhost]:2222", "ecdsa-sha2-nistp256", key), "[devhost]:2222", ecdsa,
       KnownHost::Listed},
      {"hashed", line(hashedName("[devhost]:2222"), "ecdsa-sha2-nistp256", key), "[devhost]:2222", ecdsa,
       KnownHost::Listed},
      {"changed", line("[devhost]:2222", "ecdsa-sha2-nistp256", other), "[devhost]:2222", ecdsa, KnownHost::Changed},
      {"hashed and changed", line(hashedName("devhost"), "ecdsa-sha2-nistp256", other), "devhost", ecdsa,
       KnownHost::Changed},
      {"port 22 by the bare host", line("devhost", "ecdsa-sha2-nistp256", key), "devhost", ecdsa, KnownHost::Listed},
      {"another port", line("[devhost]:2223", "ecdsa-sha2-nistp256", other), "[devhost]:2222", ecdsa,
       KnownHost::NotListed},
      {"the bare host is port 22 only", line("devhost", "ecdsa-sha2-nistp256", other), "[devhost]:2222", ecdsa,
       KnownHost::NotListed},
      {"another key type", line("[devhost]:2222", "ecdsa-sha2-nistp256", other), "[devhost]:2222", ed,
       KnownHost::NotListed},
      {"unreadable lines passed over",
       "# comment\n\n@cert-authority *.x ssh-ed25519 AAAA\ndevhost sk-unknown-type AAAA\n" +
           line("[devhost]:2222", "ecdsa-sha2-nistp256", key),
       "[devhost]:2222", ecdsa, KnownHost::Listed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::WriteTestFile(file, c.text);
    auto got = CheckKnownHost(**api, file, c.host, c.type, key);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = CheckKnownHost(**api, dir.file("none/known_hosts"), "devhost", ecdsa, key);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, KnownHost::NotListed);
  EXPECT_FALSE(CheckKnownHost(**api, dir.path(), "devhost", ecdsa, key).ok()) << "a folder cannot be read";
}

TEST(SshKnownHosts, RecordingAppendsAndKeepsTheMode) {
  auto api = LoadSsh2();
  if (!api) GTEST_SKIP() << api.error().Text();
  fakes::TempDir dir;
  const std::string file = dir.file(".ssh/known_hosts");
  const std::string k1 = wireKey("ecdsa-sha2-nistp256", 'a'), k2 = wireKey("ssh-ed25519", 'b');
  ASSERT_FALSE(RecordKnownHost(file, "[devhost]:2222", "ecdsa-sha2-nistp256", k1));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(file.c_str(), 0600);
  // A last line without its line end gets one before the new line.
  fakes::WriteTestFile(file, fakes::ReadTestFile(file) + "# no end");
  ASSERT_FALSE(RecordKnownHost(file, "devhost", "ssh-ed25519", k2));
  EXPECT_EQ(fakes::ReadTestFile(file), "[devhost]:2222 ecdsa-sha2-nistp256 " + util::Base64Encode(k1) +
                                           "\n# no end\ndevhost ssh-ed25519 " + util::Base64Encode(k2) + "\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = CheckKnownHost(**api, file, "devhost", LIBSSH2_HOSTKEY_TYPE_ED25519, k2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, KnownHost::Listed);
}

TEST(SshShell, NamesAndTerminalModes) {
  EXPECT_EQ(SshKnownHostName("devhost", 22), "devhost");
  EXPECT_EQ(SshKnownHostName("devhost", 2222), "[devhost]:2222");
  // ECHO (53) 0, TTY_OP_ISPEED (128) and TTY_OP_OSPEED (129) 14400 as 32-bit big-endian values, the end.
  const std::string modes = SshPtyModes();
  EXPECT_EQ(modes, std::string("\x35\0\0\0\0\x80\0\0\x38\x40\x81\0\0\x38\x40\0", 16));
}

TEST(SshShell, AMissingLibraryIsNamedWithItsPackage) {
  SetSsh2LibraryForTest("libzarn-test-missing-ssh2.so.1");
  util::Error err = RunSshShell({});
  SetSsh2LibraryForTest(SSH_LIBRARY);
  EXPECT_NE(err.Text().find("cannot load libzarn-test-missing-ssh2.so.1, the SSH library (install libssh2-1)"),
            std::string::npos)
      << err.Text();
}

}  // namespace
}  // namespace zarn::net

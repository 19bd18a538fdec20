/*
 * Opens a shell on an application or service of the device, or runs a command there, over SSH. The
 * console and exec entries differ in the path they build; both pass it to requestAccess, which
 * fetches and checks the issued access and hands it to SSHConnect. That writes the key to a file
 * and starts the system's ssh, then falls back to the built-in client in SetupSSHShell. Both
 * clients read the key from that file, so its holder must outlive them.
 */
#include "device/console.hpp"

#include <fcntl.h>

#include <cstdio>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "device/api/requests.hpp"
#include "device/ssh_access.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/ssh_shell.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/file_body.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/process.hpp"
#include "util/stdin_reader.hpp"
#include "util/unique_fd.hpp"

namespace zarn::device {

namespace {

const char* const EMPTY_REPLY = "Error processing command. Response from the server is empty";

// What one reply grants. execId is filled for exec requests and stays empty for a console or
// session.
struct Access {
  std::string privateKey;
  std::string userName;
  std::string execId;
};

// The access of a 200 reply's decoded body, or nothing when it holds no usable key, login name
// (or exec id).
std::optional<Access> decodeAccess(const nlohmann::json* value, bool exec) {
  if (!value->is_object()) return std::nullopt;
  // Gives a pointer into the decoded reply, valid while that value lives, or null when the member
  // is missing or is no text.
  auto text = [&](const char* name) -> const std::string* {
    auto it = value->find(name);
    return it != value->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* key = text("private_key");
  const std::string* user = text("user_name");
  // The login name becomes part of an ssh argument, so it is checked here, before a key file is
  // written or a program run.
  if (key == nullptr || user == nullptr || !UsableLoginName(*user)) return std::nullopt;
  Access access{*key, *user, ""};
  if (!exec) return access;
  const std::string* id = text("id");
  if (id == nullptr) return std::nullopt;
  // Keeps what follows the last slash: in "a/b/42" the slash is at 3 and "42" remains; "42" alone
  // stays whole, and "a/" leaves nothing and is refused below.
  access.execId = id->substr(id->rfind('/') == std::string::npos ? 0 : id->rfind('/') + 1);
  if (access.execId.empty() || access.execId == "." || access.execId == ".." ||
      access.execId.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return access;
}

// Sends the access request and hands a usable reply to SSHConnect.
util::Error requestAccess(config::ConfigManager& cfg, Kind kind, const std::string& id, const session::DevicePath& path,
                          bool exec) {
  auto context = ContextOf(cfg, kind);
  auto session = session::DeviceSession::FromProfile(cfg);
  auto resp = session.Send(session.NewRequest("GET", path));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (util::Error err = session::HandleReplyStatus(*resp, {200}, session::NotFound{context.msgString, id})) return err;
  // A body that is no JSON is unexpected.
  auto value = util::DecodeFirstJsonValue(resp->body);
  if (util::Error failed = logging::FailUnexpected(value.error())) return failed;
  auto access = decodeAccess(&*value, exec);
  if (!access) {
    return logging::Refuse<logging::StepRefused>(util::Sprintln(EMPTY_REPLY));
  }
  // The exec id goes into the key file's name: id "web" with exec id "42" gives "web_42.pem",
  // while a console of the same application uses "web.pem".
  return SSHConnect(cfg, access->privateKey, access->userName, exec ? id + "_" + access->execId : id);
}

// What the one reader of standard input already holds beyond the answers read so far: the shell
// gets it first. A test's stream is handed over whole.
std::string heldInput() {
  if (!util::StdinIsReal()) {
    std::istream& in = util::Stdin();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string held;
#ifdef __GLIBC__
  // std::cin reads through stdin's buffer, which a pipe fills beyond the line asked for.
  const ptrdiff_t n = stdin->_IO_read_end - stdin->_IO_read_ptr;
  // These bytes have left the descriptor but nobody has taken them yet, so a shell that reads the
  // descriptor itself would miss them. Asking for exactly n takes them from the buffer without
  // waiting for more input.
  if (n > 0) {
    held.resize(static_cast<size_t>(n));
    held.resize(std::fread(held.data(), 1, held.size(), stdin));
  }
#endif
  return held;
}

// Only the full word "yes" agrees: "y" or an empty line declines, and the session is then not
// opened.
bool askTrust(const std::string& name, const std::string& keyType, const std::string& fingerprint) {
  util::Question question;
  util::Printf("The host %s is not known yet; its %s key has the fingerprint %s.\n", name, keyType, fingerprint);
  util::Print("Trust it and record it in the known hosts (yes/no)? ");
  return util::ReadAnswerLine() == "yes";
}

}  // namespace

std::string EscapeExecCommand(std::string_view text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, one above 0x7f would give an index outside HEX.
  for (unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$,/:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out += static_cast<char>(c);
    } else {
      // The high four bits come first: "&" is 0x26 and becomes "%26", so "ls a&b" turns into
      // "ls%20a%26b". "%" is not among the kept characters either and becomes "%25", so a percent
      // sign in the command survives decoding.
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

util::Error GetAppOrServiceConsole(config::ConfigManager& cfg, const Target& target, const std::string& id) {
  auto context = ContextOf(cfg, target.kind);
  session::DevicePath path(context.endPoint);
  // Any action other than "session" opens the console.
  path.Segment(id).Fixed(target.action == "session" ? "/session" : "/console");
  return requestAccess(cfg, target.kind, id, path, false);
}

util::Error GetAppOrServiceExec(config::ConfigManager& cfg, Kind kind, const std::string& id,
                                const std::vector<std::string>& words) {
  std::string text;
  // The words are joined without quotes, so their limits are lost: "sh", "-c", "a b" is sent as
  // "sh -c a b".
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : " ") + words[i];
  auto context = ContextOf(cfg, kind);
  session::DevicePath path(context.endPoint);
  // Escaped here, not as a form value: the device reads the command back by the path rules.
  path.Segment(id).Fixed("/exec?cmd=" + EscapeExecCommand(text));
  return requestAccess(cfg, kind, id, path, true);
}

util::Error SSHConnect(config::ConfigManager& cfg, const std::string& privateKey, const std::string& userName,
                       const std::string& stem) {
  const config::ProfileData profile = cfg.GetActiveProfile();
  // The stem holds the user's id: "../x" would write the key elsewhere, and leave it there.
  if (util::Error err = session::CheckPlainFileName(stem + ".pem")) return err;
  auto key = AccessKeyFile::Write(stem, privateKey);
  if (util::Error failed = logging::FailUnexpected(key.error())) return failed;
  // A reference into the holder of the key file, which must stay alive until this method returns.
  const std::string& keyFile = (*key)->Name();
  util::Print("Console setup is complete..\n");
  // Port 0 counts as not configured.
  if (profile.ssh_port == 0) {
    util::Print("The device's SSH port is not configured! Cannot auto connect!");
    util::Print("Please run the below command : \n");
    util::Print("ssh -p {SSH_PORT} -i " + keyFile + " " + userName + "@" + profile.host_ip + "\n");
    (*key)->Keep();
    return {};
  }
  const std::vector<std::string> argv = {"ssh", "-p",    std::to_string(profile.ssh_port),
                                         "-i",  keyFile, userName + "@" + profile.host_ip};
  // Built for display; the process gets the argument list itself.
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  util::Print("Running command : [" + shown + "]\n");
  util::ProcessOptions opts;
  // The session is interactive, so ssh takes over this program's input and output.
  opts.inheritStdin = true;
  opts.out = util::Stdio::Inherit;
  opts.err = util::Stdio::Discard;
  auto run = util::RunProcess(argv, opts);
  // A program that could not be started and one that ended with another status both go on to the
  // built-in client. As ssh's own messages are discarded, the line below is what tells the user.
  if (run && run->exitCode == 0) return {};
  util::Println("Either SSH client does not exist or connection failed.");
  util::Println("Attempting to connect using native SSH implementation..., press Ctrl+C to exit");
  return SetupSSHShell(keyFile, profile.host_ip, profile.ssh_port, userName);
}

util::Error SetupSSHShell(const std::string& keyFile, const std::string& host, long port, const std::string& userName) {
  auto pem = session::ReadWholeFile(keyFile);
  if (util::Error failed = logging::FailUnexpected(pem.error())) return failed;
  util::Print("\n");
  util::Printf("Connecting to %s@%s:%v using pem file %s", userName, host, static_cast<int64_t>(port), keyFile);
  util::Print("\n");
  net::SshShellOptions o;
  o.host = host;
  o.port = port;
  o.user = userName;
  o.privateKey = *pem;
  o.trustUnknownHost = askTrust;
  // Declared outside the block so that the descriptor stays open while the shell runs. With a
  // test's stream the shell must not read the real standard input: it gets /dev/null, and the text
  // comes through heldInput.
  util::UniqueFd devNull;
  if (!util::StdinIsReal()) {
    devNull.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    o.inFd = devNull.get();
  }
  // Handed over uncalled: read at this point, the held input would include the answer to the trust
  // question, which has not been asked yet.
  o.heldInput = heldInput;
  util::Error err = net::RunSshShell(o);
  // Declined trust is the user's choice and becomes a refusal; any other error is unexpected, and
  // no error passes through as success.
  if (const auto* refused = err.As<net::SshHostNotTrustedError>()) {
    return logging::Refuse<logging::StepRefused>(
        util::Sprintf("The host %s was not trusted: no session was opened.\n", refused->Name()));
  }
  return logging::FailUnexpected(err);
}

}  // namespace zarn::device

// The certificate that the device's application-hosting server presents: its import (with the
// user's consent, as the server restarts), the one in use, and its removal. The import posts a
// form outside the API prefix that carries the token itself, and the device wraps its result in
// an HTML text area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/sniff.hpp"
#include "net/trust.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/requests.hpp"
#include "session/attachment.hpp"
#include "session/device_session.hpp"
#include "session/plain_text.hpp"
#include "util/answer_journal.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/stdin_reader.hpp"
#include "util/unique_fd.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using session::DevicePath;
using session::DeviceSession;
namespace keys = dispatch::keys;

constexpr const char* CERTIFICATE = "platform/certificate";
// A certificate or key file is read whole into the form; a chain and its key take a few KiB.
constexpr off_t MAX_FILE_BYTES = off_t{1} << 20;

// The import result inside the text area.
struct MultipartResp {
  int64_t code = 0;
  std::string message;
  int64_t status = 0;
};

// Told before the question, so that nothing of such a file is read.
bool tooLarge(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MAX_FILE_BYTES;
}

// A file that cannot go into the form: the line that tells it, shown where the form is built
// (after the question), and the error the command then ends with.
class UnreadFormFile : public util::ErrorInfo {
 public:
  UnreadFormFile(std::string line, util::Error cause) : line_(std::move(line)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  const std::string& line() const { return line_; }
  const util::Error& cause() const { return cause_; }

 private:
  std::string line_;
  util::Error cause_;
};

util::Error unreadFormFile(std::string line, util::Error cause) {
  return util::Error::Make<UnreadFormFile>(std::move(line), std::move(cause));
}

// The whole content of a regular file, for a form built in memory. Opened without blocking, so
// that a FIFO given as the certificate cannot hang the command. A file that cannot be read is an
// UnreadFormFile.
util::Result<std::string> readFormFile(const std::string& path) {
  auto fd = util::OpenRegularFile(path, {});
  const auto* failed = fd.ok() ? nullptr : fd.error().As<util::OpenRegularError>();
  if (!fd.ok() && (!failed || failed->step() == util::OpenRegularError::Step::Open)) {
    return unreadFormFile("Unable to open file: " + path, fd.error());
  }
  std::string content;
  const bool regular = fd.ok();
  int err = regular ? 0 : EINVAL;
  char buf[65536];
  while (regular) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  if (err != 0) {
    return unreadFormFile(
        "Unable to write file to form",
        util::Error::New("read " + path + ": " + (regular ? std::strerror(err) : "not a regular file")));
  }
  return content;
}

util::Error addFilePart(std::vector<net::MultipartPart>& form, const std::string& name, const std::string& path,
                        util::Result<std::string> file, bool secret) {
  if (!file) {
    const auto* unread = file.error().As<UnreadFormFile>();
    if (!unread) return file.error();
    logging::ShowRefusalLine(unread->line() + "\n");
    return unread->cause();
  }
  form.push_back({name, std::move(*file), "", session::FinalComponent(path), "application/octet-stream", secret});
  return {};
}

// The content of the first text area: up to its end, the next one's start or the end of the text.
std::optional<std::string_view> textAreaContent(std::string_view text) {
  constexpr std::string_view OPEN = "<textarea>";
  const size_t at = text.find(OPEN);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + OPEN.size());
  return rest.substr(0, std::min(rest.find("</textarea>"), rest.find(OPEN)));
}

// A text that is no such object is a logging::Unexpected error.
util::Result<MultipartResp> decodeImportResult(std::string_view text) {
  auto value = util::ReadJson(text);
  auto refuse = [](const std::string& why) {
    return logging::FailUnexpected(util::Error::New("The import result " + why));
  };
  if (value.is_discarded() || !value.is_object()) return refuse("of the device is no JSON object");
  MultipartResp out;
  for (const auto& [name, member] : value.items()) {
    if (name == "code" || name == "status") {
      if (!member.is_null() && !member.is_number_integer()) return refuse("member \"" + name + "\" is no integer");
      if (!member.is_null()) (name == "code" ? out.code : out.status) = member.get<int64_t>();
    } else if (name == "message") {
      if (!member.is_null() && !member.is_string()) return refuse("member \"message\" is no text");
      if (member.is_string()) out.message = member.get<std::string>();
    }
  }
  return out;
}

// The device presents the imported certificate once it restarts its server: the known-hosts record
// holds its key beside the old one, so that neither the commands before the restart nor those after
// it are refused as facing a changed key. The file was read as a PEM certificate before the
// question, so only a known-hosts file that cannot be written leaves the record as it was.
void recordImportedCertificate(const config::ConfigManager& cfg, const std::string& certText) {
  const config::ProfileData profile = cfg.GetActiveProfile();
  if (util::Error err = net::ExpectServerCertificate(profile.host_ip, profile.host_port, certText)) {
    logging::Log().Debugln("The imported certificate's key was not recorded: ", err);
  }
}

util::Error actOnImportResult(const config::ConfigManager& cfg, const std::string& body, const std::string& certText) {
  auto area = textAreaContent(body);
  if (!area) {
    util::Println("Response from the server:", body);
    return {};
  }
  auto decoded = decodeImportResult(*area);
  if (!decoded) return decoded.error();
  const MultipartResp& result = *decoded;
  auto message = util::ReadJson(result.message);
  std::string refusal;
  switch (result.code) {
    case 200:
      util::Println("Response from the server:", result.message);
      recordImportedCertificate(cfg, certText);
      return {};
    case 401:
      return dispatch::NewAuthenticationError();
    case 400:
    case 500:
      if (message.is_object()) {
        auto description = message.find("description");
        refusal = util::Sprintln("Error response from the server:",
                                 session::PlainValue(description == message.end() ? nullptr : &*description));
      } else {
        refusal = util::Sprintln("Error processing command. Server returned ", result.code);
      }
      break;
    case 404:
      refusal = "Error. Resource not found!\n";
      break;
    default:
      refusal = util::Sprintln("Error processing command. Server returned: ", result.code);
      break;
  }
  return logging::Refuse<logging::StepRefused>(refusal);
}

util::Error pushCertificate(const config::ConfigManager& cfg, const std::string& certPath, const std::string& keyPath) {
  if (!util::Exists(certPath)) {
    logging::ShowRefusalLine("cert [" + certPath + "] not found. Please check the path\n");
    return util::Error::New("Certificate not found");
  }
  if (!keyPath.empty() && !util::Exists(keyPath)) {
    logging::ShowRefusalLine("key [" + keyPath + "] not found. Please check the path\n");
    return util::Error::New("Key not found");
  }
  if (tooLarge(certPath)) {
    logging::ShowRefusalLine("cert [" + certPath + "] is larger than 1 MiB. Please check the path\n");
    return util::Error::New("Certificate larger than 1 MiB");
  }
  if (!keyPath.empty() && tooLarge(keyPath)) {
    logging::ShowRefusalLine("key [" + keyPath + "] is larger than 1 MiB. Please check the path\n");
    return util::Error::New("Key larger than 1 MiB");
  }
  // The record of the device's key follows the certificate sent: one that is no PEM certificate
  // (DER, say) would leave the key to come unknown. A file that cannot be read is told where the
  // form is built, as before.
  auto cert = readFormFile(certPath);
  if (cert && !net::CertificateKeyFingerprint(*cert)) {
    logging::ShowRefusalLine("cert [" + certPath + "] holds no certificate in PEM format. Please check the file\n");
    return util::Error::New("Certificate not in PEM format");
  }
  util::Question question;
  util::Print(
      "Importing ssl certificate will restart application hosting server with new certificate. Do you want to "
      "proceed?[y/N]:");
  if (const std::string answer = util::ReadWord(); answer != "y" && answer != "Y") {
    util::Println("Aborting execution of the command");
    return {};
  }
  util::Println("Moving forward with execution of the command");

  auto session = DeviceSession::FromProfile(cfg);
  std::vector<net::MultipartPart> form;
  form.push_back({"content-type", "multipart/form-data", "", "", "", false});
  form.push_back({"X-Token-Id", session.Token(), "", "", "", true});
  if (util::Error err = addFilePart(form, "cert", certPath, std::move(cert), false)) return err;
  if (!keyPath.empty()) {
    if (util::Error err = addFilePart(form, "key", keyPath, readFormFile(keyPath), true)) return err;
  }
  const std::string certText = form[2].value;
  net::Request request = session.NewBaseRequest("POST", DevicePath("/admin/import/certificate/"));
  request.multipart = std::move(form);
  auto reply = Send(session, request);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  return actOnImportResult(cfg, reply->body, certText);
}

// The certificate to a file of the user's, replacing a file or link of that name. A file that
// could not be written is a step refused (its line says which step failed): the certificate is
// still shown.
util::Error writeCertificate(const std::string& path, const std::string& text) {
  auto file = util::AtomicFile::Create(path);
  if (!file) {
    logging::Log().Debugln(file.error());
    return logging::Refuse<logging::StepRefused>(util::Sprintln("Unable to create file ", path));
  }
  util::Error err = (*file)->Write(text);
  if (!err) err = (*file)->Commit();
  if (err) {
    logging::Log().Debugln(err);
    return logging::Refuse<logging::StepRefused>(util::Sprintln("Unable to write certificate to file ", path));
  }
  return {};
}

util::Error getCertificate(const config::ConfigManager& cfg, const std::string& outPath) {
  auto reply = Get(cfg, CERTIFICATE);
  if (!reply) return reply.error();
  if (reply->status != 200) return ProcessErrorCodes(*reply);
  util::Error unwritten;
  if (!outPath.empty()) {
    unwritten = writeCertificate(outPath, reply->body);
    if (!unwritten) {
      util::Println("Certificate is available at ", outPath);
      return {};
    }
  }
  util::Println("SSL/TLS Certificate that is being used by the device:");
  util::Println("------------------------");
  util::Println(reply->body);
  return unwritten;
}

// The rerun after a refreshed token learns the next key without deleting again.
constexpr const char* DELETED = "DELETE platform/certificate";
// With it, the keys that the deletion marked, for the rerun's line that tells them.
constexpr std::string_view MARKED = "marked deleted:";

void rememberMarked(std::set<std::string>& completed, const std::vector<std::string>& keys) {
  std::string entry(MARKED);
  for (const auto& k : keys) entry += " " + k;
  completed.insert(std::move(entry));
}

std::vector<std::string> markedBefore(const std::set<std::string>& completed) {
  auto entry = completed.lower_bound(std::string(MARKED));
  if (entry == completed.end() || !entry->starts_with(MARKED)) return {};
  std::vector<std::string> keys;
  std::string_view rest = std::string_view(*entry).substr(MARKED.size());
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    keys.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return keys;
}

// After a removal the device presents the certificate it now uses once it restarts its server. The
// removed certificate's key leaves the record (a leaked key is the usual reason to remove one) and
// stays refused: it is marked as soon as the device confirmed the removal, so that whatever the
// lookup below answers (a 401 that lasts included) cannot leave it trusted. presented is the key
// the removal's connection showed: a device that the trust store vouched for has no line to mark,
// and gets one. The key of the certificate now in use, learned over the connection trusted now, is
// held as the next one; a key that cannot be learned is never accepted later, and one line says
// which line of the record the user completes then. Without a record the next connection is a
// first use anyway.
util::Error markDeletedCertificate(const config::ConfigManager& cfg, std::set<std::string>& completed,
                                   const std::string& presented) {
  const config::ProfileData profile = cfg.GetActiveProfile();
  auto marked = net::MarkRemovedCertificate(profile.host_ip, profile.host_port, presented);
  if (!marked) {
    return util::Error::New("cannot drop the deleted certificate's key from " + net::KnownHostsPath() + ": " +
                            marked.error().Text());
  }
  rememberMarked(completed, *marked);
  return {};
}

// A 401 goes to the dispatcher: the rerun learns the key with the keys marked before.
util::Error learnCertificateInUse(const config::ConfigManager& cfg, const std::vector<std::string>& marked) {
  const config::ProfileData profile = cfg.GetActiveProfile();
  if (!net::RecordedServerKey(profile.host_ip, profile.host_port)) return {};
  auto reply = Get(cfg, CERTIFICATE);
  std::optional<std::string> inUse;
  if (!reply) {
    logging::Log().Debugln("The certificate in use was not learned: ", reply.error());
  } else if (reply->status == 401) {
    return dispatch::NewAuthenticationError();
  } else if (reply->status != 200) {
    logging::Log().Debugln("The certificate in use was not learned: status ", reply->status);
  } else {
    inUse = reply->body;
  }
  auto told = net::HoldCertificateInUse(profile.host_ip, profile.host_port, marked, inUse);
  if (!told) {
    return util::Error::New("cannot record the key in use in " + net::KnownHostsPath() + ": " + told.error().Text());
  }
  if (!told->removed.empty()) util::Println(told->removed);
  if (!told->notice.empty()) logging::Log().Warnln(told->notice);
  return {};
}

// completed: the rerun memory of the command (CommandContext::Completed).
util::Error deleteCertificate(const config::ConfigManager& cfg, std::set<std::string>& completed) {
  if (!completed.contains(DELETED)) {
    auto session = DeviceSession::FromProfile(cfg);
    net::Request request = session.NewRequest("DELETE", CERTIFICATE);
    std::string body = nlohmann::json{{"autorestart", "True"}}.dump();
    request.headers.emplace_back("Content-Type", net::SniffContentType(body));
    request.body = std::move(body);
    auto reply = Send(session, request);
    if (!reply) return reply.error();
    if (reply->status != 200) return ProcessErrorCodes(*reply);
    util::Println("Successfully deleted the SSL/TLS Certificate being used by the platform.");
    completed.insert(DELETED);
    if (util::Error err = markDeletedCertificate(cfg, completed, reply->serverKey)) return err;
  }
  return learnCertificateInUse(cfg, markedBefore(completed));
}

}  // namespace

dispatch::HandlerTable CertificateRows() {
  using dispatch::Needs;
  return {
      {keys::PLT_CERT_SET,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return pushCertificate(cfg, ctx.Arg(0), ctx.Arg(1)); },
       Needs::ApiPrefix},
      {keys::PLT_CERT_GET,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return getCertificate(cfg, ctx.Arg(0)); },
       Needs::ApiPrefix},
      {keys::PLT_CERT_DELETE,
       [](CommandContext& ctx, config::ConfigManager& cfg) { return deleteCertificate(cfg, ctx.Completed()); },
       Needs::ApiPrefix},
  };
}

}  // namespace zarn::platform::cmd

/*
 * Loads, checks and saves the user's configuration and asks for it on a first run. Init decides
 * the course: no file leads to the questions and a save, a file without the default profile or
 * with another version is moved to a backup, and otherwise the loaded data is used. configData is
 * what this run works on, while saved holds the state last read or written, so that Save can tell
 * this run's changes from those of another process. Init has to run first, since it sets the file
 * name that LoadConfig and Save use.
 */
#include "config/config_manager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "config/base64.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "logging/signals.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/file_lock.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"
#include "util/terminal.hpp"
#include "util/unique_fd.hpp"

namespace zarn::config {

using util::Result;

namespace {

using util::Error;

constexpr const char* CONFIG_FILE_NAME = ".zarnctlcfg.yaml";
constexpr const char* DEFAULT_PROFILE = "default";

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

Error writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A symbolic link to the configuration stays a link: the file it points at is replaced, or
// created when a reset removed it.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    // realpath follows the whole chain but fails when the final file is missing; readlink then
    // gives the link's own text, one step only.
    if (::realpath(path.c_str(), buf)) return buf;
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string target(buf, static_cast<size_t>(n));
      if (target.front() == '/') return target;
      size_t slash = path.rfind('/');
      // A relative target counts from the link's directory: /home/u/.zarnctlcfg.yaml pointing at
      // cfg/z.yaml gives /home/u/cfg/z.yaml.
      return slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return path;
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes beside the target and renames, so a failed write never leaves a truncated file.
Error writeFileAtomic(const std::string& target, const std::string& content) {
  // Resolved first, since a rename onto the link would replace the link itself. Mode 0600 is there
  // because the content includes credentials.
  return util::WriteFileAtomic(resolveTarget(target), content, 0600);
}

Error tooLarge(const std::string& path) {
  return Error::New("read " + path + ": the configuration file is larger than " +
                    std::to_string(CONFIG_MAX_BYTES >> 20) + " MiB");
}

Error notRegular(const std::string& path) {
  return Error::New("open " + path + ": the configuration file is not a regular file");
}

// Refused above the bound before anything is parsed: the decoder's memory grows with the input.
// A FIFO or a device in the file's place would block the open or the read for good: refused
// before it is opened, and again on what was opened (without waiting), in case it was swapped.
Result<std::string> readWholeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  auto fd = util::OpenRegularFile(path, {.maxBytes = static_cast<int64_t>(CONFIG_MAX_BYTES)}, &st);
  if (!fd.ok()) {
    using Step = util::OpenRegularError::Step;
    const auto* failed = fd.error().As<util::OpenRegularError>();
    // An error of another type carries no step or code and is told as a failed open with EIO, so
    // failed is not null in the later cases.
    switch (failed ? failed->step() : Step::Open) {
      case Step::Open:
        return sysError("open", path, failed ? failed->code() : EIO);
      case Step::Status:
        return sysError("stat", path, failed->code());
      case Step::Kind:
        return notRegular(path);
      case Step::Size:
        return tooLarge(path);
    }
  }
  std::string out;
  char buf[65536];
  while (true) {
    // Checked again while reading, because the file can grow after its size was checked at
    // opening.
    if (out.size() > CONFIG_MAX_BYTES) return tooLarge(path);
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// stat follows links, so a link whose target is gone counts as missing; other errors, such as
// denied access, do not.
bool isMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Lexical clean of an absolute path: no ".", "..", or repeated "/".
std::string cleanAbsolute(const std::string& path) {
  // "/a/./b//../c" leaves the parts a and c and gives "/a/c"; a ".." at the root is dropped. Links
  // are not followed, as this works on the text alone.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanAbsolute(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return sysError("getwd", path, errno);
  return cleanAbsolute(std::string(buf) + "/" + path);
}

// An integer answer; empty, 0 and anything that is not a whole number give the default.
int64_t intAnswer(const std::string& answer, int64_t fallback) {
  if (answer.empty()) return fallback;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it on success, so it is zeroed
  // before the call.
  errno = 0;
  long long v = std::strtoll(answer.c_str(), &end, 10);
  if (errno != 0 || end == answer.c_str() || *end != '\0' || v == 0) return fallback;
  return v;
}

std::string ask(const std::string& prompt, const std::string& fallback) {
  util::Print(prompt);
  std::string answer = util::ReadWord();
  return answer.empty() ? fallback : answer;
}

}  // namespace

// HOME wins over the password database; with neither, the bare name is returned and the file lies
// in the current directory. Trailing slashes are cut, so "/home/u/" and "/home/u" give the same
// path, and "/" is handled apart to avoid a double slash.
std::string DefaultConfigPath() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return CONFIG_FILE_NAME;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") return std::string("/") + CONFIG_FILE_NAME;
  return home + "/" + CONFIG_FILE_NAME;
}

// Moves the configuration to a new file in the temporary directory and returns its path. A rename
// is tried first; for a link, or across file systems, the content is copied, synced and closed
// before the source is removed, so a failure on the way leaves the source in place.
Result<std::string> BackupConfigFile(const std::string& path) {
  std::string dir = tempDir();
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()));
  util::UniqueFd fd;
  std::string backup;
  // O_EXCL makes the open fail if the name exists, so a file already there is not reused: another
  // number is drawn. Other errors end the search at once.
  for (int attempt = 0; attempt < 10000 && !fd.valid(); ++attempt) {
    backup = dir + "/zarnctl" + std::to_string(gen() % 10000000000ULL);
    fd.Reset(::open(backup.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return sysError("create backup", backup, errno);
  }
  if (!fd.valid()) return Error::New("create backup in " + dir + ": no unused name");

  // A link stays where the user put it: its content is copied and the file it points at is
  // removed, so that the next first run writes through the link again.
  const bool link = isSymlink(path);
  const std::string source = link ? resolveTarget(path) : path;
  // The backup holds profiles and credentials: private whatever the original's mode.
  if (!link) ::chmod(path.c_str(), 0600);
  // The rename lands on the empty file reserved above, so the name is held from the open until the
  // content arrives.
  if (!link && ::rename(path.c_str(), backup.c_str()) == 0) {
    fd.Reset();  // the renamed file replaced the empty one it held
    ::chmod(backup.c_str(), 0600);
    return backup;
  }
  // EXDEV means that the two paths are on different file systems, where rename cannot work and the
  // copy below takes over.
  if (!link && errno != EXDEV) {
    int e = errno;
    fd.Reset();
    ::unlink(backup.c_str());
    return sysError("move", path, e);
  }

  auto content = readWholeFile(source);
  Error err = content.error();
  if (!err) err = writeAll(fd.get(), content->data(), content->size(), backup);
  if (!err && ::fsync(fd.get()) != 0) err = sysError("sync", backup, errno);
  // A failed close counts, since a write error may show up only then, but it does not replace an
  // earlier error.
  if (Error closed = fd.Close(); closed && !err) err = sysError("close", backup, closed.As<util::CloseError>()->code());
  if (err) {
    ::unlink(backup.c_str());
    return err;
  }
  // The source goes last. If it cannot be removed, the backup is kept and named in the message.
  if (::unlink(source.c_str()) != 0) {
    return Error::New("remove " + source + ": " + std::strerror(errno) + " (copied to " + backup + ")");
  }
  return backup;
}

Error ConfigManager::Init() {
  configData = ConfigFile{};
  saved = ConfigFile{};
  initFailure = {};
  apiPrefix = "/api/v1/hosting/";
  oldApiPrefix = "/api/v1/";
  currentVersion = "1.0";
  configFileName = DefaultConfigPath();

  if (!util::Exists(configFileName)) {
    util::Println("Config file not found : ", configFileName);
    if (Error err = _initConfig()) return err;
    return Save();
  }
  if (Error err = LoadConfig()) return err;
  // The version is compared as text, so changing currentVersion sends each file with the former
  // value to backup on its next load.
  if (configData.profiles.count(DEFAULT_PROFILE) && configData.global.version == currentVersion) {
    return {};
  }
  util::Println("Your config data appears to be invalid!");
  auto backup = BackupConfigFile(configFileName);
  if (!backup) {
    // The command still runs on what was loaded, but it reported an error: it cannot end with 0.
    initFailure =
        logging::Refuse<logging::StepRefused>(logging::LineOf("Unable to back up the config file : ", backup.error()));
    return initFailure;
  }
  // The loaded data stays in configData for the rest of this run. With the file moved away, the
  // next Init finds none and asks the questions.
  util::Println("Resetting your config data. Issue the command again to recreate config");
  util::Println("Current config backed up at ", *backup);
  return {};
}

Error ConfigManager::LoadConfig() {
  auto text = readWholeFile(configFileName);
  if (!text) return text.error();
  auto decoded = DecodeConfig(*text);
  if (!decoded) return decoded.error();
  configData = std::move(*decoded);
  // This copy is the base for the merge in Save, so it is taken before the run changes anything.
  saved = configData;
  return {};
}

Error ConfigManager::Save() {
  logging::Log().Debugln("Saving current configuration");
  ConfigFile toWrite = configData;
  // With an override the file gets that name and not the one active in this run, so a profile
  // chosen for a single run does not become the stored choice.
  if (activeOverride) toWrite.global.active = *activeOverride;
  // Taken before the file is read and kept in a local until the return, so that two runs saving at
  // once do not both merge into the same old content.
  auto lock = util::FileLock::Take(resolveTarget(configFileName));
  if (!lock) return lock.error();
  // Another run may have saved since this one read the file: its changes stay.
  ConfigFile merged = toWrite;
  if (!isMissing(configFileName)) {
    auto text = readWholeFile(configFileName);
    if (!text) return text.error();
    auto current = DecodeConfig(*text);
    if (!current) return current.error();
    // The arguments are the base, this run's state and the file's present state. A file that
    // cannot be read or decoded has already ended the save and is left as it was.
    merged = MergeConfigChanges(saved, toWrite, std::move(*current));
  }
  auto encoded = EncodeConfig(merged);
  if (!encoded) return encoded.error();
  if (Error err = writeFileAtomic(configFileName, *encoded)) return err;
  // The base becomes toWrite and not merged: configData lacks what others changed, so against
  // merged the next save would take that lack for a change of this run.
  saved = std::move(toWrite);
  return {};
}

Error ConfigManager::_initConfig() {
  // The first-run questions: an ending signal must give the terminal its echo back.
  logging::StartSignalWatcher();
  util::Println("Creating one time configuration..");
  util::Print("Your / your organization's name : ");
  configData.author.name = util::ReadAnswerLine();
  util::Print("Your / your organization's URL : ");
  configData.author.link = util::ReadWord();
  configData.global.version = currentVersion.empty() ? "1.0" : currentVersion;
  // The name matters: Init sends a file that has no profile called this to backup.
  return _createProfile(DEFAULT_PROFILE);
}

Error ConfigManager::CreateProfile() {
  util::Print("Enter a name for this profile : ");
  return _createProfile(util::ReadWord());
}

// Asks until the path given exists or an empty answer skips it, which returns an empty string. The
// result is absolute, so it does not depend on the directory a later command starts in.
std::string ConfigManager::askPemPath(const std::string& notAbsolute, const std::string& notFound) {
  std::string answer = util::ReadWord();
  while (!answer.empty()) {
    auto abs = absPath(answer);
    if (!abs) {
      util::Println(notAbsolute);
    } else if (!util::Exists(*abs)) {
      util::Println(notFound);
    } else {
      return *abs;
    }
    answer = util::ReadWord();
  }
  return {};
}

// Collects the answers in a local profile and stores it at the end, so a failed password prompt
// leaves the profiles as they were. An existing profile of the same name is replaced. Nothing is
// written to disk here; on a first run Init calls Save afterwards.
Error ConfigManager::_createProfile(const std::string& name) {
  ProfileData p;
  p.host_ip = ask("Your Zarn platform's IP address[127.0.0.1] : ", "127.0.0.1");
  util::Print("Your Zarn platform's port number[8443] : ");
  p.host_port = intAnswer(util::ReadWord(), 8443);
  std::string user = ask("Authorized user name[root] : ", "root");
  auto password = util::ReadPassword(util::Sprintf("Password for %s : ", user));
  if (!password) return password.error();
  // This is the form that GetUserName and GetPassword split again: "root" and "a" are joined as
  // "root:a" and then encoded.
  p.auth_keys = Base64Encode(user + ":" + *password);
  p.local_repo = ask("Local repository path on Zarn platform[/software/downloads]: ", "/software/downloads");
  p.url_scheme = ask("URL Scheme (http/https) [https]: ", "https");
  p.api_prefix = ask("API Prefix[/zarn/api/v2/hosting/]: ", "/zarn/api/v2/hosting/");
  util::Print("Your Zarn platform's SSH Port[2222]: ");
  p.ssh_port = intAnswer(util::ReadWord(), 2222);
  util::Print("Your RSA key, for signing packages, in PEM format[]: ");
  p.rsa_key = askPemPath("Unable to get absolute path of rsa key file. Enter Absolute path or skip by pressing return:",
                         "Unable to find the rsa key file. Please re-enter: or skip by pressing return:");
  util::Print("Your x.509 certificate in PEM format[]: ");
  p.certificate =
      askPemPath("Unable to get absolute path of certificate. Enter Absolute path or skip by pressing return:",
                 "Unable to find the certifcate. Please re-enter: or skip by pressing return:");
  configData.profiles[name] = std::move(p);
  // Comes after the insertion, since ActivateProfile refuses a name it does not find.
  ActivateProfile(name);
  return {};
}

// Changes the active name in memory; an unknown name leaves it as it was and returns false.
bool ConfigManager::ActivateProfile(const std::string& name) {
  if (!configData.profiles.count(name)) {
    util::Printf("Profile %s not found!\n", name);
    return false;
  }
  util::Println("Activating Profile ", name);
  configData.global.active = name;
  return true;
}

// While set, this is the name that Save writes as active; passing std::nullopt makes Save write
// the current one again.
void ConfigManager::SetActiveOverride(std::optional<std::string> fileActive) { activeOverride = std::move(fileActive); }

// The index adds a profile if the active name has none, unlike activeProfile, which falls back to
// a shared constant that cannot be written to.
ProfileData& ConfigManager::activeProfileForWrite() { return configData.profiles[configData.global.active]; }

}  // namespace zarn::config

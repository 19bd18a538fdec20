#include "packaging/vm_package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "logging/cleanup.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/package.hpp"
#include "packaging/vm_ovf.hpp"
#include "packaging/yaml_read.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/json_reindent.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

const char* BOOTSTRAP_FAILED = "Failed to bootstrap for packaging VM app";

Error sysError(const std::string& act, const std::string& path) {
  return Error::New(act + " " + path + ": " + std::strerror(errno));
}

util::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return sysError("open", dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return sysError("readdir", dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Member {
  std::string name;
  util::TarType type;
  int64_t size;  // as its header gives it
};

util::Result<std::vector<Member>> listMembers(const std::string& ova) {
  auto r = util::TarReader::Open(ova);
  if (!r.ok()) return r.error();
  std::vector<Member> out;
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return out;
    out.push_back({h.name, h.type, h.size});
  }
}

// Member names go to tar and qemu-img and become file names in the staging
// folder.
bool safeMemberName(const std::string& n) {
  return !n.empty() && n[0] != '-' && n.find('/') == std::string::npos && n.find("..") == std::string::npos;
}

std::string joinNames(const std::vector<std::string>& names, const std::string& sep) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : sep) + n;
  return out;
}

// Copies the regular OVF member `member` of ova into dir/member, which must not
// exist yet. The OVA may have changed since its listing: the size is checked
// again, and the reader refuses data past the header's size.
Error extractOvfMember(const std::string& ova, const std::string& member, const std::string& dir) {
  auto r = util::TarReader::Open(ova);
  if (!r.ok()) return r.error();
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return Error::New("Error: member not found. Extracting " + member + " from " + ova);
    if (h.name == member) break;
  }
  if (h.type != util::TarType::Regular) {
    return Error::New("Error: not a regular file. Extracting " + member + " from " + ova);
  }
  if (h.size > OVF_MAX_BYTES) return OvfTooLarge(member);
  std::string target = util::JoinPath(dir, member);
  util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return sysError("create", target);
  // Holes of a sparse member stay holes.
  Error err;
  auto written = (*r)->WriteTo(fd.get());
  if (!written.ok()) {
    err = written.error();
  } else if (*written != 0) {
    errno = *written;
    err = sysError("write", target);
  }
  if (Error closed = fd.Close(); closed && !err) err = Error::New("close " + target + ": " + closed.Text());
  if (err) ::unlink(target.c_str());
  return err;
}

using ReadFn = std::function<util::Result<size_t>(char*, size_t)>;

// Reads up to size bytes, fewer only at the end of the data.
util::Result<size_t> readFull(const ReadFn& read, char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    auto n = read(buf + done, size - done);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The embedded descriptor of a binary sparse VMDK names a parent disk through
// parentFileNameHint or a parentCID other than ffffffff; qemu-img would read
// that host file into the package.
Error checkVmdkParent(const std::string& disk, const ReadFn& read) {
  constexpr uint64_t SECTOR = 512;
  constexpr uint64_t MAX_DESCRIPTOR_END = 16u << 20;
  std::string head(SECTOR, '\0');
  auto n = readFull(read, head.data(), head.size());
  if (!n.ok()) return n.error();
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  if (*n < 44 || std::memcmp(h, "KDMV", 4) != 0) return {};
  uint64_t offset = le64(h + 28), size = le64(h + 36);
  if (offset == 0 || size == 0) return {};
  if (offset > MAX_DESCRIPTOR_END / SECTOR || size > MAX_DESCRIPTOR_END / SECTOR ||
      (offset + size) * SECTOR > MAX_DESCRIPTOR_END)
    return Error::New("virtual disk " + disk + " has an embedded descriptor beyond the first 16 MiB");
  std::string rest((offset + size) * SECTOR - *n, '\0');
  auto m = readFull(read, rest.data(), rest.size());
  if (!m.ok()) return m.error();
  std::string text = (head.substr(0, *n) + rest.substr(0, *m)).substr(std::min<size_t>(offset * SECTOR, *n + *m));
  text = text.substr(0, std::min<size_t>(text.size(), size * SECTOR));
  text = text.substr(0, text.find('\0'));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    std::string lower = value;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "parentFileNameHint" || (key == "parentCID" && lower != "ffffffff")) {
      return Error::New("virtual disk " + disk + " has a parent disk (" + key + "=" + value +
                        "); only disks that hold all their data can be packaged");
    }
  }
  return {};
}

Error checkVmdkMember(const std::string& ova, const std::string& member) {
  auto r = util::TarReader::Open(ova);
  if (!r.ok()) return r.error();
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    if (h.name == member) break;
  }
  if (h.type != util::TarType::Regular) return {};
  auto* reader = r->get();
  return checkVmdkParent(member, [reader](char* buf, size_t size) { return reader->Read(buf, size); });
}

// qemu-img's own view, for parents that the descriptor check does not know.
Error checkBackingFile(const std::string& disk) {
  util::ProcessOptions opts;
  auto r = util::RunProcessChecked({"qemu-img", "info", "--output=json", "-f", "vmdk", "--", "./" + disk}, opts);
  if (!r.ok()) return r.error();
  auto info = util::ReadJson(r->out);
  if (!info.is_object()) return Error::New("virtual disk " + disk + ": unreadable qemu-img info output");
  for (const char* key : {"backing-filename", "full-backing-filename", "backing-filename-format"}) {
    if (info.contains(key)) {
      std::string value = info[key].is_string() ? info[key].get<std::string>() : info[key].dump();
      return Error::New("virtual disk " + disk + " has a backing file (" + value +
                        "); only disks that hold all their data can be packaged");
    }
  }
  return {};
}

// A binary sparse extent ("KDMV" with a capacity, or "COWD") holds its data
// itself. A text descriptor, or a "KDMV" header of capacity 0 (which carries a
// descriptor), names extent files that qemu-img would read from the host.
Error checkVmdk(const std::string& disk) {
  struct stat st {};
  if (::lstat(disk.c_str(), &st) != 0) return sysError("lstat", disk);
  // A second link would make the disk a host file that the archive only named.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Error::New("virtual disk " + disk + " is not a regular file");
  util::UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", disk);
  unsigned char h[20] = {};
  ssize_t n = ::read(fd.get(), h, sizeof h);
  fd.Reset();
  if (n == static_cast<ssize_t>(sizeof h)) {
    if (std::memcmp(h, "COWD", 4) == 0) return checkBackingFile(disk);
    if (std::memcmp(h, "KDMV", 4) == 0) {
      uint64_t capacity = 0;
      for (int i = 7; i >= 0; --i) capacity = (capacity << 8) | h[12 + i];
      if (capacity != 0) {
        util::UniqueFd inFd(::open(disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!inFd.valid()) return sysError("open", disk);
        Error err = checkVmdkParent(disk, [in = inFd.get(), &disk](char* buf, size_t size) -> util::Result<size_t> {
          ssize_t got;
          do got = ::read(in, buf, size);
          while (got < 0 && errno == EINTR);
          if (got < 0) return sysError("read", disk);
          return static_cast<size_t>(got);
        });
        inFd.Reset();
        if (err) return err;
        return checkBackingFile(disk);
      }
    }
  }
  return Error::New("virtual disk " + disk +
                    " is not a binary VMDK disk; VMDK descriptors that refer "
                    "to other files are not supported");
}

}  // namespace

namespace {

using ElementPtr = std::shared_ptr<logging::Element>;

// The OVA that archive names (without ".ova"), or else the first name in the project holding
// ".ova".
Error findOva(VmBootstrap& b, const std::string& archive, const ElementPtr& el) {
  auto& log = logging::Log();
  if (!archive.empty()) {
    b.ovaPath = util::JoinPath(b.projectDir, archive + ".ova");
    if (!util::Exists(b.ovaPath)) {
      log.Errorln(b.ovaPath);
      logging::printError(el, "FileNotFoundError", "archive file from command line does not exist", b.ovaPath);
      return Error::New(BOOTSTRAP_FAILED);
    }
  } else {
    auto names = listDir(b.projectDir);
    if (!names.ok()) {
      logging::printError(el, "FileReadError", "Failed to read the files from given project directory",
                          names.error().Text());
      return names.error();
    }
    for (const auto& n : *names) {
      if (n.find(".ova") != std::string::npos) {
        b.ovaPath = util::JoinPath(b.projectDir, n);
        el->Context["OVA file"] = b.ovaPath;
        break;
      }
    }
    if (b.ovaPath.empty()) {
      logging::printError(el, "FileNotFoundError", "No file with .ova extension found in the given project directory",
                          "");
      return Error::New(BOOTSTRAP_FAILED);
    }
  }
  return {};
}

// The OVA's members: plain names only, no ISO image, exactly one OVF (its name is returned), and
// no virtual disk with a parent.
util::Result<std::string> checkOvaMembers(const std::string& ovaPath, const ElementPtr& el) {
  auto members = listMembers(ovaPath);
  if (!members.ok()) {
    logging::printError(el, "FileReadError", "Failed to read the given OVA archive", members.error().Text());
    return Error::New(BOOTSTRAP_FAILED);
  }
  std::vector<std::string> unsafe, isos, ovfs;
  for (const auto& m : *members) {
    if (!safeMemberName(m.name)) unsafe.push_back(m.name);
    if (m.name.ends_with(".iso")) isos.push_back(m.name);
    if (m.name.ends_with(".ovf")) ovfs.push_back(m.name);
  }
  if (!unsafe.empty()) {
    el->Context["Unsafe member names in OVA"] = unsafe;
    logging::printError(el, "InternalError", "Invalid member name in the given OVA archive",
                        "OVA members must be plain file names, not starting "
                        "with '-' and without '/' or '..': " +
                            joinNames(unsafe, ", "));
    return Error::New(BOOTSTRAP_FAILED);
  }
  if (!isos.empty()) {
    el->Context["ISO file in OVA"] = isos;
    logging::printError(el, "InternalError", "Detected ISO file in the given OVA archive",
                        "Zarn does not support packaging VM apps from OVA with "
                        "ISO file.Recommend to export OVA from "
                        "any virtualmachine client tool enabling the option to "
                        "exclude the ISO file from OVA archive");
    return Error::New(BOOTSTRAP_FAILED);
  }
  el->Context["OVF file in OVA"] = ovfs;
  if (ovfs.size() != 1) {
    logging::printError(el, "FileNotFoundError", "Invalid archive file",
                        "Unexpected number of OVF files detected in the archive");
    return Error::New(BOOTSTRAP_FAILED);
  }
  // Before anything is written: the header gives the OVF's size.
  for (const auto& m : *members) {
    if (m.name == ovfs[0] && m.size > OVF_MAX_BYTES) {
      Error err = OvfTooLarge(m.name);
      logging::printError(el, "FileReadError", "Failed to read the OVF file", err.Text());
      return err;
    }
  }
  // Before anything is written: a disk with a parent would pull a host file in.
  for (const auto& m : *members) {
    if (m.name.find(".vmdk") == std::string::npos) continue;
    if (Error err = checkVmdkMember(ovaPath, m.name)) {
      el->Context["Virtual disk with a parent"] = m.name;
      logging::printError(el, "InternalError", "Virtual disk with a parent disk in the given OVA archive", err.Text());
      return Error::New(BOOTSTRAP_FAILED);
    }
  }
  return ovfs[0];
}

// The one OVF, extracted into a private folder that b removes.
Error extractOvf(VmBootstrap& b, const std::string& ovf, const ElementPtr& el) {
  // The OVF goes to a private folder: the project (and the user's files in it)
  // stays untouched.
  auto ovfDir = util::MakeTempDir("zarn-ovf-");
  if (!ovfDir.ok()) {
    logging::printError(el, "FileCreateError", "Failed to extract the OVF file from the given OVA archive",
                        ovfDir.error().Text());
    return ovfDir.error();
  }
  // A leftover scratch folder does not change the result.
  b.ovfCleanup = std::make_unique<logging::ScopedCleanup>([dir = ovfDir->path()] { (void)util::RemoveAll(dir); });
  if (Error err = extractOvfMember(b.ovaPath, ovf, ovfDir->path())) {
    logging::printError(el, "FileCreateError", "Failed to extract the OVF file from the given OVA archive", err.Text());
    return err;
  }
  b.ovfPath = util::JoinPath(ovfDir->path(), ovf);
  return {};
}

}  // namespace

util::Result<VmBootstrap> VmAppBootstrap(const std::string& pjtDir, const std::string& archive) {
  auto& log = logging::Log();
  auto el = log.withFields({{"stage-1", "Bootstrapping for VM app packaging"}});
  util::ProcessOptions quiet;
  quiet.out = util::Stdio::Discard;
  auto which = util::RunProcessChecked({"which", "qemu-img"}, quiet);
  if (!which.ok()) {
    logging::printError(el, "FileNotFoundError",
                        "qemu-img not found; zarnctl needs qemu-utils package "
                        "installed in the host OS to package VM "
                        "app from OVA",
                        which.error().Text());
    return Error::New(BOOTSTRAP_FAILED);
  }
  VmBootstrap b;
  b.projectDir = util::AbsPath(pjtDir);
  if (b.projectDir.empty() || !util::Exists(b.projectDir)) {
    logging::printError(el, "FileNotFoundError", "Project directory does not exist", b.projectDir);
    return Error::New(BOOTSTRAP_FAILED);
  }
  if (Error err = findOva(b, archive, el)) return err;

  auto ovf = checkOvaMembers(b.ovaPath, el);
  if (!ovf.ok()) return ovf.error();

  if (Error err = extractOvf(b, *ovf, el)) return err;
  return b;
}

util::Error ConvertVirtualDisk(const std::string& name, const std::vector<std::string>& disks) {
  auto& log = logging::Log();
  if (disks.size() > 1) {
    return Error::New("the OVA holds more than one virtual disk (" + joinNames(disks, ", ") +
                      "); a VM app is packaged with exactly one disk");
  }
  std::vector<std::string> argv = {"qemu-img", "convert", "-c", "-f", "vmdk", "-O", "qcow2", "--"};
  for (const auto& d : disks) {
    if (Error err = checkVmdk(d)) {
      log.Errorln("Failed to convert vmdk files to qcow2 file");
      return err;
    }
    // "./" keeps a name with a colon from reading as a qemu protocol prefix.
    argv.push_back("./" + d);
  }
  argv.push_back("./" + name);
  util::ProcessOptions opts;
  opts.out = util::Stdio::Discard;  // standard error stays captured, for the
                                    // error text only
  auto r = util::RunProcessChecked(argv, opts);
  if (!r.ok()) {
    log.Errorln("Failed to convert vmdk files to qcow2 file");
    return r.error();
  }
  for (const auto& d : disks) ::unlink(d.c_str());
  return {};
}

util::Error ConvertOvaToZarnPkg(const std::string& pjtDir, const std::string& archive, const std::string& pkgName,
                                const std::string& zarnPkgDescFile, const std::string& ovfId, bool) {
  auto& log = logging::Log();
  auto el = log.withFields({{"stage-3", "Creating Zarn VM app package"}});
  auto fail = [&](const std::string& code, const std::string& message, const Error& err) {
    // A refusal from the package builder was reported there.
    if (logging::EndsCommand(err)) return err;
    logging::printError(el, code, message, err.Text());
    return err;
  };

  auto members = listMembers(archive);
  if (!members.ok()) return fail("FileCreateError", "Failed to extract the OVA archive", members.error());
  std::vector<std::string> memberDisks;
  for (const auto& m : *members)
    if (m.name.find(".vmdk") != std::string::npos) memberDisks.push_back(m.name);
  // Joined into one image, several disks gave a broken system disk; refuse
  // before extracting.
  if (memberDisks.size() > 1) {
    el->Context["VirtualDisks"] = memberDisks;
    Error err = Error::New("the OVA holds more than one virtual disk (" + joinNames(memberDisks, ", ") +
                           "); a VM app is packaged with exactly one disk");
    return fail("InternalError", "More than one virtual disk in the given OVA archive", err);
  }

  auto staging = util::MakeTempDir("zarn-vm-");
  if (!staging.ok()) return fail("FileCreateError", "Failed to create staging directory", staging.error());
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeStaging([dir = staging->path()] { (void)util::RemoveAll(dir); });
  log.Debugln("Created Staging directory:", staging->path());
  std::string artifacts = util::JoinPath(staging->path(), "artifacts");
  if (::mkdir(artifacts.c_str(), 0755) != 0)
    return fail("FileCreateError", "Failed to extract the OVA archive", sysError("mkdir", artifacts));
  if (Error err = util::ExtractTarball(archive, artifacts))
    return fail("FileCreateError", "Failed to extract the OVA archive", err);

  // Made after the staging removal, so it changes back first: never sit in a
  // removed folder.
  auto cwd = util::WorkingDir::Save();
  if (!cwd.ok()) return cwd.error();
  if (Error err = cwd->Change(artifacts)) return err;

  auto names = listDir(artifacts);
  if (!names.ok()) return fail("FileReadError", "Failed to read the files from artifacts directory", names.error());
  std::vector<std::string> include;
  // Taken from the project as the package root takes its files: a link there is followed beneath
  // the project to a regular file, or refused before what it leads to is read. A member of the
  // OVA of the same name gives way.
  auto copyRootFile = [&](const std::string& from, const std::string& name, const std::string& message) -> Error {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return {};
    (void)util::RemoveAll(name);
    Error err = CopyRootEntryFromProject(util::DirName(from), util::BaseName(from), name);
    if (err.Is<LinkedFileRefused>()) {
      logging::printError(el, "FileCopyError", message, err.Text());
      return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
    }
    if (err) return fail("FileCopyError", message, err);
    include.push_back(name);
    return {};
  };
  if (Error err = copyRootFile(zarnPkgDescFile, "package.yaml",
                               "Failed to copy package descriptor file to artifacts directory"))
    return err;
  if (Error err = copyRootFile(util::JoinPath(pjtDir, "package_config.ini"), "package_config.ini",
                               "Failed to copy package config file to artifacts directory"))
    return err;
  std::vector<std::string> disks;
  for (const auto& n : *names) {
    if (n.find(".vmdk") != std::string::npos) {
      disks.push_back(n);
    } else if (n != "package.yaml" && n != "package_config.ini") {
      (void)util::RemoveAll(n);  // only frees room: the package takes the listed files alone
    }
  }
  std::string diskFile = ovfId + ".qcow2";
  include.push_back(diskFile);
  el->Context["VirtualDisks"] = disks;
  el->Context["QemuDiskFile"] = diskFile;
  if (Error err = ConvertVirtualDisk(diskFile, disks))
    return fail("InternalError", "Failed to convert virtual disks to qemu disk file of qcow2 format", err);

  GenerateArgs g;
  g.sourceFolder = pjtDir;
  g.tmpDir = staging->path();
  g.includeFileList = include;
  g.excludeFileList = {"app.zip", ".DS_Store", "con.zip", ".app_marker", "package.tar.gz", "app.tar.gz", "package.tar"};
  g.excludeDirList = {".git", "pyenv", ".CC", ".idea", ".ropeproject", "venv"};
  g.targz = false;
  g.skipValidation = true;
  g.pkgName = pkgName;
  // No descriptor given: the builder reads the staged one, whose "vm" type
  // keeps the files loose.
  auto built = GenerateZarnPackage(g);
  if (!built.ok()) return fail("InternalError", "Failed to generate the Zarn package file", built.error());
  log.Debugln("Package generated at", *built);
  return {};
}

namespace {

util::Error runVm(const VmOptions& opts, bool build) {
  auto& log = logging::Log();
  const std::string name = build ? opts.name : std::string();
  const std::string version = build ? opts.version : std::string();
  const bool qemu = opts.qemuGuestAgent;
  auto boot = VmAppBootstrap(opts.projectDir, opts.archive);
  if (!boot.ok()) return boot.error();
  std::string descFile = util::JoinPath(boot->projectDir, "package.yaml");
  auto id = ParseOvfToZarnPkgDesc(boot->ovfPath, descFile, name, version, qemu);
  boot->ovfCleanup.reset();
  if (!id.ok()) {
    if (logging::EndsCommand(id.error())) return id.error();
    log.Errorln("Failed in parsing the OVF to Zarn package descriptor");
    return id.error();
  }
  if (!build) return {};
  std::string pkgName = name.empty() ? std::string(DEFAULT_PACKAGE_NAME) : name;
  if (Error err = ConvertOvaToZarnPkg(boot->projectDir, boot->ovaPath, pkgName, descFile, *id, qemu)) {
    if (logging::EndsCommand(err)) return err;
    log.Errorln("Failed creating Zarn package");
    return err;
  }
  return {};
}

}  // namespace

util::Error VmPackage(const VmOptions& opts) { return runVm(opts, true); }

util::Error VmParse(const VmOptions& opts) { return runVm(opts, false); }

}  // namespace zarn::packaging

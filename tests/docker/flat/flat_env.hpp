#pragma once
// Test support for flat root-file-system images: folders, programs shadowed by scripts first on
// PATH (recording their arguments, failing on demand), and readers that look at the images with
// debugfs and isoinfo rather than through our own code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/saved_image_fixture.hpp"
#include "logging/logger.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace zarn::docker::flattest {

// A fresh folder (mode as given, so that another user can work in it), removed with its contents.
struct Dir {
  explicit Dir(mode_t mode = 0700) {
    path = util::MakeTempDir("zarn-flat-test-")->path();
    ::chmod(path.c_str(), mode);
  }
  ~Dir() { (void)util::RemoveAll(path); }  // tidying up only
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
  std::string path;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// Scripts that stand in for programs. Each records the arguments of its last call, one a line,
// in <dir>/<name>.args.
class Wrappers {
 public:
  // mode 0777: another user's calls can record too.
  explicit Wrappers(mode_t mode = 0755) : dir_(mode) {}
  const std::string& dir() const { return dir_.path; }

  // Records, then runs body (shell text; "$REAL" is the program it shadows).
  void add(const std::string& name, const std::string& body) {
    std::string real = util::LookPath(name);
    writeFile(dir_ / name,
              "#!/bin/sh\nREAL='" + real + "'\n: > '" + argsFile(name) +
                  "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile(name) + "'; done\n" + body + "\n",
              0755);
  }
  void record(const std::string& name) { add(name, "exec \"$REAL\" \"$@\""); }
  void fail(const std::string& name, const std::string& err, int status = 1) {
    add(name, "echo '" + err + "' >&2\nexit " + std::to_string(status));
  }
  // An mkfs that cannot fill a file system from a folder.
  void mkfsWithoutPopulate() {
    add("mkfs",
        "if [ \"$#\" = 1 ] && [ \"$1\" = -d ]; then echo \"mkfs: invalid option -- 'd'\" >&2; exit 1; fi\n"
        "exec \"$REAL\" \"$@\"");
  }
  bool called(const std::string& name) const { return ::access(argsFile(name).c_str(), F_OK) == 0; }
  std::vector<std::string> args(const std::string& name) const { return lines(readFile(argsFile(name))); }

 private:
  std::string argsFile(const std::string& name) const { return dir_ / (name + ".args"); }
  Dir dir_;
};

// Puts dir first on PATH (or makes it the whole PATH) while it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir, bool only = false) {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    std::string next = only ? dir : dir + ":" + old_;
    ::setenv("PATH", next.c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string old_;
};

// The current directory while it lives.
class InDir {
 public:
  explicit InDir(const std::string& dir) : saved_(std::move(*util::WorkingDir::Save())) {
    EXPECT_FALSE(saved_.Change(dir));
  }

 private:
  util::WorkingDir saved_;
};

inline std::string run(const std::vector<std::string>& argv) {
  util::ProcessOptions o;
  o.err = util::Stdio::Discard;
  auto r = util::RunProcess(argv, o);
  return r.ok() ? r->out : std::string();
}

// debugfs's "stat" of a path in an ext image.
inline std::string extStat(const std::string& image, const std::string& path) {
  return run({"debugfs", "-R", "stat \"" + path + "\"", image});
}

// True when some mount point lies at or below dir.
inline bool mountedBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string device, at, rest;
  while (in >> device >> at && std::getline(in, rest)) {
    if (at == dir || at.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

// Loop mounts need root and a loop device; containers often have neither.
inline bool loopMountsWork() {
  if (::geteuid() != 0) return false;
  Dir d;
  std::string img = d / "probe.img", mp = d / "mp";
  ::mkdir(mp.c_str(), 0755);
  if (run({"sh", "-c",
           "dd if=/dev/zero of='" + img + "' bs=1k count=1024 2>/dev/null && mkfs -t ext2 -F '" + img +
               "' >/dev/null 2>&1 && mount -t ext2 -oloop '" + img + "' '" + mp + "' 2>/dev/null && umount '" + mp +
               "' && echo ok"}) == "ok\n") {
    return true;
  }
  if (mountedBelow(d.path)) run({"umount", mp});
  return false;
}

inline fixtures::Member owned(fixtures::Member m, int64_t uid, int64_t gid, int64_t mode) {
  m.uid = uid;
  m.gid = gid;
  m.mode = mode;
  return m;
}

// A container's file system as the daemon exports it, with what the emulation support leaves: the
// shim folder and a copy over "bin/sh". "bin/su" is set-uid, "home/app" belongs to another user.
inline std::vector<fixtures::Member> exportedFileSystem() {
  using fixtures::Dir;
  using fixtures::File;
  return {Dir(".zarn/"),
          File(".zarn/sh.shim", "shim\n", 0755),
          Dir("bin/"),
          File("bin/busybox.nosuid", "busybox\n", 0755),
          File("bin/sh", "shim\n", 0755),
          File("bin/su", "su\n", 04755),
          Dir("etc/"),
          File("etc/motd", "hello\n"),
          Dir("home/"),
          owned(Dir("home/app/"), 1000, 1001, 0750),
          owned(File("home/app/notes", "mine\n"), 1000, 1001, 0600)};
}

inline std::vector<std::shared_ptr<logging::Element>> reportErrors() { return logging::Log().NewEntry()->Details; }

}  // namespace zarn::docker::flattest

#pragma once
// Commands that write files in the current folder: a fresh folder as the current one while the
// test runs, and what it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fakes/test_pki.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"

namespace zarn::device::testing {

class InFreshDir {
 public:
  InFreshDir() : saved_(std::move(*util::WorkingDir::Save())) { EXPECT_FALSE(saved_.Change(dir_.path())); }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The names in the folder, temporary files included.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  void Clear() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
  }

 private:
  fakes::TempDir dir_;
  util::WorkingDir saved_;
};

}  // namespace zarn::device::testing

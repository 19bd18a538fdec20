/*
 * Replaces each layer archive that is stored as a symbolic link with a copy of the entry it points
 * to. A first read looks for such a link and, if there is none, ends the pass without starting a
 * rewrite. Otherwise a second read streams the entries into a new archive, and each link met on
 * the way has its target looked up through a separate reader. The result takes effect only at the
 * final commit.
 */
#include "docker/passes/linked_layers.hpp"

#include "docker/saved_image/saved_image.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/exists.hpp"

namespace zarn::docker {
namespace {

using util::Error;
using util::Result;

bool isLinkedLayer(const util::TarHeader& h) {
  return h.type == util::TarType::Symlink && h.name.ends_with("layer.tar");
}

// Only another layer's archive may stand in for a linked one.
bool isLayerArchiveName(const std::string& target) {
  // Splitting at the first slash allows exactly one directory: "abc/layer.tar" passes, while
  // "a/b/layer.tar" leaves "/b/layer.tar" and is refused, as are an empty id and "..".
  auto slash = target.find('/');
  if (slash == std::string::npos) return false;
  std::string id = target.substr(0, slash);
  return !id.empty() && id != "." && id != ".." && target.substr(slash) == "/layer.tar";
}

// The archive opened again at the data of the entry that target names.
Result<util::TarballPointer> findTarget(const std::string& archive, const std::string& target) {
  if (!isLayerArchiveName(target)) {
    return Error::New("Error: link target " + target + " is not the layer archive of another layer");
  }
  auto r = OpenSavedImage(archive);
  if (!r.ok()) return r.error();
  util::TarballPointer p;
  // Scans from the start, since the target may lie before or after the link. On a match the reader
  // is handed over before any further Next, so it still stands at the data that p.header
  // describes.
  for (;;) {
    auto more = (*r)->Next(p.header);
    if (!more.ok()) return more.error();
    if (!*more) return Error::New("Error: File " + target + " not found in the tarball");
    if (NamesEntry(p.header.name, target)) {
      p.reader = std::move(*r);
      return p;
    }
  }
}

}  // namespace

Error DockerImageWithNoSymLinkedLayers(const std::string& archive) {
  auto& log = logging::Log();
  if (!util::Exists(archive)) {
    log.Errorln("Error: Unable to find docker image tarball, ", archive);
    return Error::New("File not found: " + archive);
  }
  if (Error err = CheckSavedImageLayoutOf(archive)) return err;
  {
    auto r = OpenSavedImage(archive);
    if (!r.ok()) {
      log.Errorln("Error: while opening docker image file, ", archive);
      return r.error();
    }
    util::TarHeader h;
    // The scan stops at the first link, as one is enough to need a rewrite.
    bool linked = false;
    while (!linked) {
      auto more = (*r)->Next(h);
      if (!more.ok()) {
        log.Errorln("Error while checking for symbolically linked layers in rootfs");
        return more.error();
      }
      if (!*more) break;
      linked = isLinkedLayer(h);
    }
    if (!linked) {
      log.Debugln("No symbolically linked layers found in rootfs. No changes made in rootfs");
      return {};
    }
  }

  ImageRewrite::BeginStep step;
  auto rw = ImageRewrite::Begin(archive, &step);
  if (!rw.ok()) {
    if (step == ImageRewrite::BeginStep::Create)
      log.Errorln("Error: Unable to create new docker image tarball");
    else
      log.Errorln("Error: while opening docker image file, ", archive);
    return rw.error();
  }
  auto& in = (*rw)->Reader();
  auto& out = (*rw)->Writer();
  util::TarHeader h;
  for (;;) {
    auto more = in.Next(h);
    if (!more.ok()) {
      log.Errorln("Error while replacing symbolically linked layers in rootfs");
      return more.error();
    }
    if (!*more) break;
    if (!isLinkedLayer(h)) {
      if (Error e = util::WriteTarfileToTar(out, h, in)) {
        log.Errorln("Error: unable to write file contents into a tar file,", h.name);
        return e;
      }
      continue;
    }
    std::string target = h.linkname;
    // Link targets are relative to the layer's own directory, entry names to the archive root:
    // "../abc/layer.tar" becomes "abc/layer.tar". Only one "../" is dropped, so
    // "../../abc/layer.tar" still begins with ".." and findTarget refuses it.
    if (target.size() > 2 && target.compare(0, 3, "../") == 0) target = target.substr(3);
    log.Warn("%s is a sym link to %s\n", h.name, target);
    log.Warn("Copying the contents of %s into %s\n", target, h.name);
    auto src = findTarget(archive, target);
    if (!src.ok()) {
      log.Errorln("Error: unable to read a file from given tar ball,", target, archive);
      return src.error();
    }
    // Size and type must come from the target's header to match the data being streamed; only the
    // name stays that of the link.
    util::TarHeader copy = src->header;
    copy.name = h.name;
    if (Error e = util::WriteTarfileToTar(out, copy, *src->reader)) {
      log.Errorln("Error: unable to write file contents into a tar file,", h.name);
      return e;
    }
  }
  ImageRewrite::CommitStep failed;
  if (Error e = (*rw)->Commit(&failed)) {
    if (failed == ImageRewrite::CommitStep::Flush)
      log.Errorln("Error: Unable to flush tar file contents while creating new image");
    else
      log.Error("Error: unable to copy image, src:%s, target:%s\n", (*rw)->TempPath(), archive);
    return e;
  }
  return {};
}

}  // namespace zarn::docker

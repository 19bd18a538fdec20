/*
 * Strips the layers that set up shell emulation from a saved docker image and repairs what refers
 * to them. RemoveEmulationLayers drives it: GetZarnLayers decides from the configuration's history
 * which layers go, and the passes after it work on the archive. ModifyLayers gives kept layers a
 * new parent, CheckForShimFile searches the layers to be removed, UpdateSh may rebuild the top
 * kept layer with a /bin/sh link, and CreateNewImage drops the entries and writes the new manifest
 * and configuration. The search has to run while the removed layers are still in the archive, and
 * the digest from UpdateSh has to reach the configuration before CreateNewImage writes it. Each
 * rewriting pass copies entry by entry through an ImageRewrite and ends with its Commit.
 */
#include "docker/passes/emulation.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "docker/saved_image/saved_image.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zarn::docker {
namespace {

using util::Error;
using util::Result;
using json = nlohmann::json;

// The link name has no leading slash because it is compared exactly with entry names inside a
// layer. The target is absolute, so it is resolved from the root of the running system.
constexpr const char* LINK_NAME = "bin/sh";
constexpr const char* LINK_TARGET = "/bin/busybox.nosuid";

// Four kinds of step match: copying a directory to .zarn, copying a file to bin/sh, a SHELL
// instruction naming the shim, and a command that copies the shim over /bin/sh. "COPY dir:abc in
// /.zarn" matches the first. The expression is compiled once, on first use.
const RE2& emulationPattern() {
  static const RE2 re(
      R"((.*COPY[\s]*dir:.*in[\s]*[/]*[$]?.zarn.*)|(.*COPY[\s]*file:.*in[\s]*[/]*bin/sh.*)|(.*SHELL[\s]*\[[/]*.zarn/sh.shim.*\].*)|([/]*.zarn/sh.shim.*/bin/cp[\s]*[/]*.zarn/sh.shim[\s]*/bin/sh))");
  return re;
}

// Matches a CMD step that was recorded with the shim as its shell and also runs the shim.
// GetZarnLayers rewrites such a step instead of removing it.
const RE2& shimCmdPattern() {
  static const RE2 re(R"([/]*.zarn/sh.shim.*CMD[\s]*\["[/]*.zarn/sh.shim".*)");
  return re;
}

// The search goes on behind each replacement, so inserted text is never searched again. The text
// to replace must not be empty, as find would then match at every position and the loop would not
// end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A removal needs every layer to be "<id>/layer.tar" with its own id: the layer's entries are
// found by that id.
Error checkLayerNames(const json& layers) {
  std::set<std::string> ids;
  for (const auto& l : layers) {
    // The unchecked get relies on GetZarnLayers having verified that every layer is a text.
    const std::string name = l.get<std::string>();
    std::string id = LayerIdOf(name);
    if (id.empty() || id == "." || id == ".." || name != id + "/layer.tar") {
      return Error::New("Error: docker image layer " + util::Quote(name) + " is not of the form <id>/layer.tar");
    }
    // Removal goes by id, so with a repeated id the entries of a kept layer could be dropped along
    // with those of a removed one.
    if (!ids.insert(id).second) return Error::New("Error: docker image layer id " + id + " is listed twice");
  }
  return {};
}

// The bytes written to a file, counted and hashed on the way.
class HashingFileSink : public util::ByteSink {
 public:
  HashingFileSink(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Error Write(const void* data, size_t size) override {
    sha_.Update(data, size);
    size_ += static_cast<int64_t>(size);
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than offered, so the rest is offered again. Hash and size were
    // updated above, once for the whole block, and must not be touched in this loop.
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write to " + path_);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
  Error Close() override {
    if (Error closed = fd_.Close()) return Error::New("Error: " + closed.Text() + ". Unable to write to " + path_);
    // The digest exists only after a successful Close; before that Sha256Hex returns an empty
    // text.
    hex_ = sha_.HexFinal();
    return {};
  }
  std::string Sha256Hex() const override { return hex_; }
  int64_t size() const { return size_; }

 private:
  std::string path_;
  util::UniqueFd fd_;
  util::Sha256 sha_;
  std::string hex_;
  int64_t size_ = 0;
};

// Collects the bytes in a string owned by the caller, which has to outlive the sink. It computes
// no digest, so Sha256Hex is always empty here.
class StringSink : public util::ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Error Write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
    return {};
  }
  Error Close() override { return {}; }
  std::string Sha256Hex() const override { return {}; }

 private:
  std::string* out_;
};

// Reads the current entry of outer as a stream; a failure of outer itself is kept apart from a
// failure to decode what it holds.
struct NestedSource {
  util::TarReader& outer;
  Error outerErr;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as the reader made from it is used.
  util::TarReader::ReadFn fn() {
    return [this](void* buf, size_t size) -> Result<size_t> {
      auto n = outer.Read(buf, size);
      if (!n.ok()) outerErr = n.error();
      return n;
    };
  }
};

// The link edit between a layer reader and a layer writer; the writer is closed on success.
Error rebuildLayer(util::TarReader& in, util::TarWriter& out, const std::string& linkName,
                   const std::string& linkTarget) {
  auto& log = logging::Log();
  auto found = UpdateLinkInLayer(linkName, linkTarget, in, out);
  if (!found.ok()) return found.error();
  // The link is appended when no entry could be turned into it. A bin/sh with contents is such a
  // case: it is copied unchanged and the link follows it, and on extraction a later entry of the
  // same name replaces the earlier one.
  if (!*found) {
    util::TarHeader h;
    h.name = linkName;
    h.type = util::TarType::Symlink;
    h.linkname = linkTarget;
    h.mode = 0;
    if (Error e = out.WriteHeader(h)) {
      log.Errorln("Error: Unable to append sym link /bin/sh to the top most layer in the tar ball");
      return e;
    }
  }
  // Closing writes the end of the tar, so size, digest and collected text are complete only from
  // here on.
  if (Error e = out.Close()) {
    log.Errorln("Error: Unable to flush tar file contents in addLinkToLayer");
    return e;
  }
  return {};
}

// What UpdateSh needs for putting the layer back: the file, its size for the new entry header, and
// the bare hex digest without the "sha256:" prefix.
struct RebuiltLayer {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

// The current entry of outer rebuilt with the link into a file of dir.
Result<RebuiltLayer> rebuildLayerFromStream(util::TarReader& outer, const std::string& dir, int n) {
  auto& log = logging::Log();
  RebuiltLayer out;
  out.path = util::JoinPath(dir, "layer-" + std::to_string(n) + ".tar");
  // O_EXCL makes the call fail if the name exists, whether as a file or as a link, so nothing is
  // overwritten. The number n keeps the names of several rebuilt layers apart.
  util::UniqueFd fd(::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    log.Errorln("Error: Unable to create tmp file, update sh");
    return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create " + out.path);
  }
  auto sink = std::make_unique<HashingFileSink>(out.path, std::move(fd));
  // The plain pointer is taken before the sink moves into the writer. It stays valid because the
  // writer owns the sink until this function returns.
  HashingFileSink* hs = sink.get();
  auto writer = util::TarWriter::Create(std::move(sink));
  if (!writer.ok()) {
    log.Errorln("Error: Unable to append sym link to last layer");
    return writer.error();
  }
  NestedSource src{outer, {}};
  auto in = util::TarReader::OpenStream(src.fn());
  Error err = in.ok() ? rebuildLayer(**in, **writer, LINK_NAME, LINK_TARGET) : in.error();
  if (err) {
    // The same failed read can come from the image archive or from the layer inside it; outerErr
    // tells which, and the log line is chosen by it.
    log.Errorln(src.outerErr ? "Error: Unable to read last layer contents to update sh"
                             : "Error: Unable to append sym link to last layer");
    return err;
  }
  // Both values are read after rebuildLayer has closed the writer, so they include the blocks that
  // end the tar.
  out.size = hs->size();
  out.sha256 = (*writer)->Sha256Hex();
  return out;
}

// Logs the line for a failed Begin and passes the error on.
Error beginFailed(ImageRewrite::BeginStep step, const std::string& createLine, const std::string& openLine,
                  const std::string& archive, const Error& e) {
  if (step == ImageRewrite::BeginStep::Create)
    logging::Log().Errorln(createLine);
  else
    logging::Log().Errorln(openLine, archive);
  return e;
}

}  // namespace

bool IsEmulationStep(const std::string& createdBy) { return RE2::PartialMatch(createdBy, emulationPattern()); }

bool IsShimCmd(const std::string& createdBy) { return RE2::PartialMatch(createdBy, shimCmdPattern()); }

// The form with a leading slash must be replaced first, or "/.zarn/sh.shim" would turn into
// "//bin/sh". With this order both "/.zarn/sh.shim" and ".zarn/sh.shim" become "/bin/sh".
std::string ReplaceZarnShim(const std::string& command) {
  std::string s = command;
  replaceAll(s, "/.zarn/sh.shim", "/bin/sh");
  if (s.find(".zarn/sh.shim") != std::string::npos) replaceAll(s, ".zarn/sh.shim", "/bin/sh");
  return s;
}

Result<ZarnLayers> GetZarnLayers(json& history, const json& layers, const json& digests) {
  auto& log = logging::Log();
  ZarnLayers z;
  if (!history.is_array() || !layers.is_array() || !digests.is_array()) {
    return Error::New("Type assertion for []interface{} type failed");
  }
  for (const auto& l : layers) {
    if (!l.is_string()) return Error::New("Error: a layer of the docker manifest file is not a string");
  }
  size_t nonEmpty = 0;
  for (const auto& h : history) {
    if (!h.is_object()) {
      log.Errorln("Error while reading entries in history");
      return Error::New("Type assertion for map(string)interface[] data type failed");
    }
    auto cb = h.find("created_by");
    if (cb != h.end() && !cb->is_string()) return Error::New("Error: created_by of a history entry is not a string");
    // The presence of the key decides, not its value. The loop below uses the same test, so the
    // two counts agree.
    if (!h.contains("empty_layer")) ++nonEmpty;
  }
  // A history with more layers than the manifest or the diff IDs would send the indexes below out
  // of range. Fewer are tolerated here, since an image that needs no removal is not changed.
  if (nonEmpty > layers.size() || nonEmpty > digests.size()) {
    return Error::New("Error: the docker image history holds " + std::to_string(nonEmpty) + " layers, its manifest " +
                      std::to_string(layers.size()) + " and its configuration " + std::to_string(digests.size()) +
                      " diff IDs");
  }

  const size_t n = history.size();
  // s and t mark where the kept run not yet copied begins, in the history and in the layers; e
  // counts the empty entries up to and including the current one. r says that removed steps lie
  // directly behind, and p is the id of the last kept layer.
  size_t s = 0, t = 0, e = 0;
  bool r = false;
  std::string p;
  // Copies the pending kept run, history from s and layers with their digests from t, up to the
  // given ends. It reads s and t by reference and leaves them alone, so the caller moves them on
  // afterwards.
  auto takeOver = [&](size_t histEnd, size_t layerEnd) {
    for (size_t k = s; k < histEnd; ++k) z.modHistory.push_back(history[k]);
    for (size_t k = t; k < layerEnd; ++k) {
      z.modLayers.push_back(layers[k]);
      z.modDiffIds.push_back(digests[k]);
    }
  };
  // Example: history A, an empty step, emulation step X, B, with layers a, x, b. At X, i = 2 and e
  // = 1, so m = 1: two history entries and layer a are copied, then t = 2 and s = 3. B has j = 3 -
  // 1 = 2 and gets a as its parent. The copy after the loop adds B and layer b, leaving layers a,
  // b.
  for (size_t i = 0; i < n; ++i) {
    json& entry = history[i];
    bool empty = entry.contains("empty_layer");
    if (empty) ++e;
    // For an empty first entry this wraps around, as 0 - 1 has no unsigned result; j is used only
    // for entries that are not empty.
    size_t j = i - e;  // layer index of a non-empty entry
    auto cb = entry.find("created_by");
    bool emulation = cb != entry.end() && IsEmulationStep(cb->get<std::string>());
    if (emulation) {
      // An empty emulation step leaves the history but has no layer to remove, so it adds nothing
      // to this list.
      if (!empty) z.toBeRemoved.push_back(LayerIdOf(layers[j].get<std::string>()));
      // Nothing is pending when the step opens the history or follows directly on another removed
      // one. Then only the layer start moves on, and only if the step had a layer.
      if (i == s) {
        if (!empty) ++t;
      } else {
        size_t m = i - (empty ? e - 1 : e);  // non-empty entries before i
        takeOver(i, m);
        t = m + (empty ? 0 : 1);
      }
      s = i + 1;
      r = true;
    } else if (empty) {
      // This edits the caller's history in place. The entry is copied into modHistory later, when
      // its run is taken over, and so carries the new text.
      if (cb != entry.end() && IsShimCmd(cb->get<std::string>())) *cb = ReplaceZarnShim(cb->get<std::string>());
    } else {
      // The first kept layer after removed ones is attached to the last layer kept before them. If
      // the removed steps opened the history, p is still empty and so is the recorded parent.
      if (r) z.layerChanges[LayerIdOf(layers[j].get<std::string>())] = p;
      r = false;
    }
    if (!r && !empty) p = LayerIdOf(layers[j].get<std::string>());
  }
  // Copies the run that reaches the end of the history; n - e is the number of entries with a
  // layer. When the last step was a removed one, s equals n and nothing is pending.
  if (s < n) takeOver(n, n - e);

  if (!z.toBeRemoved.empty()) {
    // A removal takes layers and digests by position: they must pair up exactly.
    if (nonEmpty != layers.size() || nonEmpty != digests.size()) {
      return Error::New("Error: the docker image history holds " + std::to_string(nonEmpty) + " layers, its manifest " +
                        std::to_string(layers.size()) + " and its configuration " + std::to_string(digests.size()) +
                        " diff IDs");
    }
    if (Error err = checkLayerNames(layers)) return err;
  }
  return z;
}

// A match is erased from the map, so each change is applied to one entry only. The iterator is not
// used after the erase, because the function returns at once.
bool LookUpLayerId(const std::string& entryName, std::map<std::string, std::string>& layerChanges,
                   std::string& parent) {
  for (auto it = layerChanges.begin(); it != layerChanges.end(); ++it) {
    if (NamesEntry(entryName, it->first + "/json")) {
      parent = it->second;
      layerChanges.erase(it);
      return true;
    }
  }
  return false;
}

Error ModifyLayers(const std::string& archive, std::map<std::string, std::string>& layerChanges) {
  auto& log = logging::Log();
  ImageRewrite::BeginStep step;
  auto rw = ImageRewrite::Begin(archive, &step);
  if (!rw.ok()) {
    return beginFailed(step, "Error: Unable to create temp file while modifying layers",
                       "Error: Unable to open docker image to modify layers, ", archive, rw.error());
  }
  auto& in = (*rw)->Reader();
  auto& out = (*rw)->Writer();
  util::TarHeader h;
  for (;;) {
    auto more = in.Next(h);
    if (!more.ok()) return more.error();
    if (!*more) break;
    std::string parent;
    // The size is tested first, so that an entry without data does not use up the change meant for
    // the real json entry. Ids still in the map at the end had no such entry, which is not treated
    // as an error.
    if (h.size > 0 && LookUpLayerId(h.name, layerChanges, parent)) {
      // Checked before the data is read, because the whole member is then held in memory.
      if (Error e = CheckImageJsonSize(h.size, h.name)) {
        log.Errorln("Error: Unable to read file contents from tar file while trying to modify layers, ", h.name);
        return e;
      }
      auto data = util::ReadMemberData(in, h);
      if (!data.ok()) {
        log.Errorln("Error: Unable to read file contents from tar file while trying to modify layers, ", h.name);
        return data.error();
      }
      auto obj = util::ParseJSONObj(*data);
      // The encoder below recurses once per level.
      Error bounded = obj.ok() ? CheckImageJsonDepth(*obj, h.name) : obj.error();
      if (bounded) {
        log.Errorln("Error: Unable to unmarshal a specific file layer's json file, ", h.name);
        return bounded;
      }
      (*obj)["parent"] = parent;
      auto text = util::MarshalJson(*obj);
      if (!text.ok()) {
        log.Errorln("Error: Unable to marshal a specific layer's json file, ", obj->dump());
        return text.error();
      }
      if (Error e = util::WriteContentsToTar(out, h, *text)) {
        log.Errorln("Error: Unable to write modified layer's json file, ", h.name, h.size, *text);
        return e;
      }
      // The entry's data has been consumed and its replacement written, so the plain copy below
      // must not see it.
      continue;
    }
    if (Error e = util::WriteTarfileToTar(out, h, in)) {
      log.Errorln("Error: Unable to write modified layer's json file, ", h.name, h.size, "");
      return e;
    }
  }
  ImageRewrite::CommitStep failed;
  if (Error e = (*rw)->Commit(&failed)) {
    if (failed == ImageRewrite::CommitStep::Flush)
      log.Errorln("Error: Unable to flush tar ball contents while modifying layers");
    else
      log.Errorln("Unable to copy tar ball, ", (*rw)->TempPath(), archive);
    return e;
  }
  return {};
}

Result<bool> CheckForShimFile(const std::string& archive, const std::vector<std::string>& removed) {
  auto& log = logging::Log();
  if (!util::Exists(archive)) {
    log.Errorln("Error: Unable to find docker image tarball, ", archive);
    return Error::New("File not found: " + archive);
  }
  auto r = OpenSavedImage(archive);
  if (!r.ok()) {
    log.Errorln("Error: while opening docker image file, ", archive);
    return r.error();
  }
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    // Only the end of the image archive gives false; a single hit in any of the removed layers is
    // enough for true.
    if (!*more) return false;
    bool removedLayer = false;
    for (const auto& id : removed) {
      if (NamesEntry(h.name, id + "/layer.tar")) {
        removedLayer = true;
        break;
      }
    }
    // Only the archives of removed layers are searched, so a shim in a kept layer does not count.
    if (!removedLayer || h.size < 1) continue;
    NestedSource src{**r, {}};
    auto layer = util::TarReader::OpenStream(src.fn());
    util::TarHeader lh;
    for (;;) {
      // A layer that could not be opened is turned into a failed Next, so both cases share the
      // handling below.
      Result<bool> next = layer.ok() ? (*layer)->Next(lh) : Result<bool>(layer.error());
      if (!next.ok()) {
        if (src.outerErr) {
          log.Errorln("Error: unable to read file from tar ball, ", archive);
        } else {
          log.Errorln("Error: Unable to read list of files in shim layer tar ball: ", h.name, next.error());
        }
        return next.error();
      }
      // Leaves the inner loop only; the outer one goes on with the next entry, which may be
      // another removed layer.
      if (!*next) break;
      if (lh.name.ends_with("sh.shim")) return true;
    }
  }
}

// Copies all entries and tells whether one of them became the link; adding a missing link is left
// to rebuildLayer.
Result<bool> UpdateLinkInLayer(const std::string& linkName, const std::string& linkTarget, util::TarReader& reader,
                               util::TarWriter& writer) {
  auto& log = logging::Log();
  bool found = false;
  util::TarHeader h;
  for (;;) {
    auto more = reader.Next(h);
    if (!more.ok()) {
      log.Errorln("Error: " + more.error().Text() + " encountered while trying add or update link " + linkName +
                  " in a layer");
      return more.error();
    }
    if (!*more) break;
    bool linkable =
        h.type == util::TarType::Regular || h.type == util::TarType::Hardlink || h.type == util::TarType::Symlink;
    // Links carry no data, so the zero size lets through hard and symbolic links and empty files.
    // A bin/sh with contents, or a directory of that name, is copied unchanged and does not count
    // as found.
    if (h.size == 0 && h.name == linkName && linkable) {
      // An empty file or a hard link would leave the device without a working /bin/sh.
      h.type = util::TarType::Symlink;
      h.linkname = linkTarget;
      h.mode = 0755;
      found = true;
    }
    if (Error e = util::WriteTarfileToTar(writer, h, reader)) {
      log.Errorln("Error: Unable to write to tar ball while updating link " + linkName + " to " + linkTarget);
      return e;
    }
  }
  return found;
}

// Makes the same edit as UpdateSh, but on a layer held in memory and without any temporary file.
Result<std::string> AddLinkToLayer(const std::string& layer, const std::string& linkName,
                                   const std::string& linkTarget) {
  std::string out;
  auto writer = util::TarWriter::Create(std::make_unique<StringSink>(&out));
  if (!writer.ok()) return writer.error();
  size_t pos = 0;
  auto reader = util::TarReader::OpenStream([&](void* buf, size_t size) -> Result<size_t> {
    // At the end of the text n becomes 0, which tells the reader that the stream is over.
    size_t n = std::min(size, layer.size() - pos);
    std::memcpy(buf, layer.data() + pos, n);
    pos += n;
    return n;
  });
  if (!reader.ok()) return reader.error();
  if (Error e = rebuildLayer(**reader, **writer, linkName, linkTarget)) return e;
  return out;
}

Result<std::string> UpdateSh(const std::string& archive, const json& keptLayers) {
  auto& log = logging::Log();
  // An empty result means that nothing was changed. This covers the case in which no layer is kept
  // at all.
  if (!keptLayers.is_array() || keptLayers.empty() || !keptLayers.back().is_string()) return std::string();
  // The last entry of the list is the topmost layer, so a link placed there takes precedence over
  // a bin/sh from the layers below.
  const std::string target = keptLayers.back().get<std::string>();
  ImageRewrite::BeginStep step;
  auto rw = ImageRewrite::Begin(archive, &step);
  if (!rw.ok()) {
    return beginFailed(step, "Error: Unable to create tmp file, update sh",
                       "Error: Unable to open docker immage to update sh, ", archive, rw.error());
  }
  auto dir = util::MakeTempDir("zarn-layer-");
  if (!dir.ok()) {
    log.Errorln("Error: Unable to create tmp file, update sh");
    return dir.error();
  }
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeDir([d = dir->path()] { (void)util::RemoveAll(d); });
  auto& in = (*rw)->Reader();
  auto& out = (*rw)->Writer();
  std::string digest;
  int rebuilt = 0;
  util::TarHeader h;
  for (;;) {
    auto more = in.Next(h);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (h.size > 0 && NamesEntry(h.name, target)) {
      // The layer goes through a file because a tar header states the size ahead of the data, and
      // the new size is known only after the rebuild.
      auto layer = rebuildLayerFromStream(in, dir->path(), rebuilt++);
      if (!layer.ok()) return layer.error();
      util::UniqueFd fd(::open(layer->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        log.Errorln("Error: Unable to write file contents to tar file in updateSH");
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + layer->path);
      }
      // Only the size changes; name and other attributes of the entry stay as they were in the
      // image.
      util::TarHeader nh = h;
      nh.size = layer->size;
      Error e = util::WriteFileToTar(out, nh, fd.get());
      // The file is removed as soon as it has been copied, also when the copy failed, so that at
      // most one rebuilt layer takes up disk space.
      fd.Reset();
      ::unlink(layer->path.c_str());
      if (e) {
        log.Errorln("Error: Unable to write file contents to tar file in updateSH");
        return e;
      }
      // The digest covers the bytes of the rebuilt tar, in the "sha256:<hex>" form that diff IDs
      // use. It stays empty if no entry matched the target.
      digest = "sha256:" + layer->sha256;
      continue;
    }
    if (Error e = util::WriteTarfileToTar(out, h, in)) {
      log.Errorln("Error: Unable to write file contents to tar file in updateSH");
      return e;
    }
  }
  ImageRewrite::CommitStep failed;
  if (Error e = (*rw)->Commit(&failed)) {
    log.Errorln(failed == ImageRewrite::CommitStep::Flush ? "Error: Unable to flush contents to tar file in updateSH"
                                                          : "Error: Unable to copy image in updateSH");
    return e;
  }
  return digest;
}

bool ExcludeFile(const std::string& entryName, const std::vector<std::string>& removed) {
  for (const auto& id : removed) {
    // An empty id would match an entry with an empty name and every name that begins with "/".
    if (id.empty()) continue;
    // Matches the directory entry itself or anything below it. The slash is part of the
    // comparison, so id "abc" excludes "abc/json" but not "abcd/json".
    if (entryName == id || entryName.compare(0, id.size() + 1, id + "/") == 0) return true;
  }
  return false;
}

Error CreateNewImage(const std::string& archive, const json& manifest, const json& config,
                     const std::vector<std::string>& removed) {
  auto& log = logging::Log();
  if (!util::Exists(archive)) {
    log.Errorln("Error: Unable to find docker image tarball, ", archive);
    return Error::New("File not found: " + archive);
  }
  ImageRewrite::BeginStep step;
  auto rw = ImageRewrite::Begin(archive, &step);
  if (!rw.ok()) {
    return beginFailed(step, "Error: Unable to create new docker image tarball",
                       "Error: while opening docker image file, ", archive, rw.error());
  }
  // Both texts are prepared before the copy starts, so an encoding failure ends the call before
  // any entry is written.
  auto cfgText = util::MarshalJson(config);
  if (!cfgText.ok()) {
    log.Errorln("Error: unable to marshal docker config file contents, ", config.dump());
    return cfgText.error();
  }
  // The manifest file of a saved image is a list of images, while the caller holds the single
  // object, so it is wrapped again here.
  auto manText = util::MarshalJson(json::array({manifest}));
  if (!manText.ok()) {
    log.Errorln("Error: unable to marshal docker manifest file contents, ", manifest.dump());
    return manText.error();
  }
  const std::string cfgName = CfgFileName();
  const std::string manName = ManifestFileName();
  auto& in = (*rw)->Reader();
  auto& out = (*rw)->Writer();
  util::TarHeader h;
  for (;;) {
    auto more = in.Next(h);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // Exclusion comes first, so an entry below a removed layer is dropped even if its name would
    // also match one of the files replaced below.
    if (ExcludeFile(h.name, removed)) continue;
    Error e;
    // The tests for an empty name matter: every text ends with the empty one, so without them an
    // unknown manifest name would overwrite all remaining entries with the manifest.
    if (!cfgName.empty() && NamesEntry(h.name, cfgName)) {
      e = util::WriteContentsToTar(out, h, *cfgText);
    } else if (!manName.empty() && h.name.ends_with(manName)) {
      e = util::WriteContentsToTar(out, h, *manText);
    } else {
      e = util::WriteTarfileToTar(out, h, in);
    }
    if (e) {
      log.Errorln("Error: unable to write file contents into a tar file");
      return e;
    }
  }
  ImageRewrite::CommitStep failed;
  if (Error e = (*rw)->Commit(&failed)) {
    log.Errorln(failed == ImageRewrite::CommitStep::Flush
                    ? "Error: Unable to flush tar file contents while creating new image"
                    : "Error: unable to copy image");
    return e;
  }
  return {};
}

Error RemoveEmulationLayers(const std::string& archive) {
  auto& log = logging::Log();
  auto el = log.withFields({{"Docker image", archive}});
  // Adds a report element and an error line, then hands back the same error, so each failing step
  // can return it in one statement.
  auto fail = [&](const std::string& message, const std::string& line, const Error& err) {
    logging::printError(el, "InternalError", message, err.Text());
    log.Errorln(line);
    return err;
  };
  if (Error err = CheckSavedImageLayoutOf(archive)) return err;
  auto files = GetManifestAndConfigFiles(archive);
  if (!files.ok()) {
    return fail("Failed to get manifest and/or config files from docker image",
                "Error: Unable to read docker manifest and/or config files from docker image", files.error());
  }
  json& manifest = files->manifest;
  json& config = files->config;
  auto history = config.find("history");
  if (history == config.end() || !history->is_array()) {
    return fail("Failed to get history from docker image config file",
                "Error: Unable to read history from docker image config file",
                Error::New("Type assertion for []interface{} type failed"));
  }
  auto layers = manifest.find("Layers");
  if (layers == manifest.end() || !layers->is_array()) {
    return fail("Failed to get layers from docker image manifest file",
                "Error: Unable to get layers from docker image manifest file",
                Error::New("Type assertion for []interface{} type failed"));
  }
  auto digests = GetDiffIds(config);
  if (!digests.ok()) {
    return fail("Failed to get Diff IDs from docker image config file",
                "Error: Unable to get docker diff IDs from docker image config file", digests.error());
  }
  // The history is passed as a mutable reference into config, so rewritten shim commands land
  // there directly.
  auto scan = GetZarnLayers(*history, *layers, *digests);
  if (!scan.ok()) {
    return fail("Encountered Error while looking for zarn emulation layers in docker image",
                "Encountered an error while looking for zarn layers", scan.error());
  }
  // Without a layer to remove the archive is not touched, and history edits made by the scan are
  // dropped with the local copy. An image whose matching steps are all empty ends here as well.
  if (scan->toBeRemoved.empty()) {
    log.Debugln("The docker image is better left in it's pristine state");
    return {};
  }
  config["history"] = scan->modHistory;
  manifest["Layers"] = scan->modLayers;

  if (!scan->layerChanges.empty()) {
    if (Error err = ModifyLayers(archive, scan->layerChanges)) {
      return fail("Failed to update layers' tree (parent field) in  docker image",
                  "Error: Unable to update layers tree (parent field) in  docker image", err);
    }
  }
  // A shim that cannot be looked for is taken as none: /bin/sh stays as it is.
  auto shim = CheckForShimFile(archive, scan->toBeRemoved);
  // The search above depends on the removed layers still being in the archive; after
  // CreateNewImage it would find nothing.
  if (!shim.ok() || !*shim) {
    log.Debugln("Skipping modification/addition of /bin/sh in the top most layer");
  } else {
    log.Debugln("Modifying /bin/sh in the top most layer");
    // This runs on the kept layers only, as a link put into a removed layer would vanish with it.
    auto digest = UpdateSh(archive, scan->modLayers);
    if (!digest.ok()) {
      return fail("Failed to update defualt shell in the top most layer in the docker image",
                  "Error: Unable to update sh in the top most layer in the docker image", digest.error());
    }
    // An empty digest means no layer was changed: the old one still describes it.
    if (!digest->empty() && !scan->modDiffIds.empty()) scan->modDiffIds.back() = *digest;
  }
  // Must follow UpdateSh, which may have changed the last digest, and precede CreateNewImage,
  // which writes the configuration into the archive.
  if (Error err = SetDiffIds(config, scan->modDiffIds)) {
    return fail("Failed to update Diff IDs in the docker image config file",
                "Error: unable to modify diff IDs in the docker image config file", err);
  }
  log.Debugln("Removing following layers from rootfs: ", util::Value::List(scan->toBeRemoved));
  if (Error err = CreateNewImage(archive, manifest, config, scan->toBeRemoved)) {
    return fail("Failed to create new docker rootfs without emulation layers",
                "Error: Unable to create docker rootfs without emulation layers", err);
  }
  return {};
}

}  // namespace zarn::docker

/*
 * Turns a saved image archive into a directory of layer packages and, as a separate step, into a
 * copy of its metadata. GenerateZarnLayers drives the main path: it extracts the archive, may
 * exchange the tree's metadata for the signed one, reads manifest and configuration, and then
 * either accepts the existing layers directory or has PackageLayer write each package and stores
 * the list last. The order of the manifest's layers runs through all of this, since the signed
 * metadata and the layer list are both matched by position. Re-use rests on digests: the list,
 * each package's own metadata and the archives of the extracted image must all agree.
 * CreateLayersMetadata needs only an extracted tree and leaves the layer archives out of its copy.
 */
#include "docker/layers/zarn_layers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "docker/layered/layered_work.hpp"
#include "docker/layers/zarn_layers_internal.hpp"
#include "docker/saved_image/saved_image.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zarn::docker {
namespace {

using json = nlohmann::json;
using util::Error;
using util::Result;

constexpr const char* LAYER_MF_PREFIX = "SHA256(layer.json)= ";
// Both limits are byte counts: 16 MiB for the layer list, 1 MiB for the "layer.mf" and
// "layer.json" of a package. A file of exactly the limit is still accepted by readSmallFile.
constexpr int64_t LIST_LIMIT = 16 << 20;
constexpr int64_t PACKAGE_FILE_LIMIT = 1 << 20;

// The offset is printed from its absolute value with the sign put in front, because a negative
// remainder would spoil the minutes. An offset of -12600 seconds gives a = 12600, so 3 hours and
// 1800 / 60 = 30 minutes, written "-03:30".
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + zone;
}

// A plain file name: never empty, ".", ".." or with a "/", so that it cannot leave its folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Result<std::string> realPath(const std::string& path) {
  // With a null second argument realpath allocates the result with malloc, so it is released with
  // free and not with delete. A path that does not exist is an error.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return SysError("Unable to resolve", path, errno);
  return std::string(real.get());
}

// OpenRegular refuses a link in the last path component, so the digest belongs to the file at this
// very path. A caller that accepts links has to resolve them first, as imageLayerTar does.
Result<std::string> digestOfRegular(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  return util::FileSHA256Checksum(fd->get());
}

// The size is judged by the bytes read and not by a stat beforehand, so a file that grows during
// the read is stopped as well. At most one 64 KiB buffer beyond the limit is held before the
// error.
Result<std::string> readSmallFile(const std::string& path, int64_t limit) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read " + path + ": " + std::strerror(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > limit) return Error::New("read " + path + ": file too large");
  }
}

Error writeLayerListToFile(const std::vector<std::string>& layerList, const std::string& dir) {
  auto& log = logging::Log();
  std::string text = EncodeLayersList(LayersList{layerList});
  auto f = util::AtomicFile::Create(util::JoinPath(dir, LAYER_LIST_FILE), 0666);
  if (!f.ok()) {
    log.Errorln("Unable to create layer_list.json file");
    return f.error();
  }
  if (Error e = (*f)->Write(text)) {
    log.Errorln("Error: Unable to write to layer_list.json");
    return e;
  }
  if (Error e = (*f)->Commit()) {
    log.Errorln("Unable to close layer_list.json file");
    return e;
  }
  // A default Error tests false and means success; the `if (Error e = ...)` checks throughout
  // depend on that.
  return {};
}

// Unknown members are ignored, and absent or null ones leave the default in place. A member of the
// wrong type is an error, so a damaged package is refused instead of being read as if the member
// were missing.
Result<LayerMetadata> decodeLayerMetadata(const std::string& text) {
  json doc = util::ReadJson(text);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return Error::New("layer.json is not a JSON object");
  }
  LayerMetadata m;
  // A bare "null" gives empty metadata. Its empty DockerId cannot match an image layer later,
  // because layerDirsOf admits no empty id, so validateLayerContents refuses the package.
  if (doc.is_null()) return m;
  struct TextField {
    const char* key;
    std::string* into;
  };
  // Each row ties a JSON key to the member of m that receives it. A new text member needs a row
  // here and a line in EncodeLayerMetadata.
  for (TextField f :
       {TextField{"docker_id", &m.DockerId}, TextField{"layer_id", &m.LayerId},
        TextField{"integrity_check_algo", &m.ChecksumAlgo}, TextField{"arch", &m.Arch}, TextField{"OS", &m.OS},
        TextField{"created", &m.Created}, TextField{"docker_version", &m.DockerVer}}) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New(std::string("layer.json: \"") + f.key + "\" is not a text");
    *f.into = it->get<std::string>();
  }
  auto size = doc.find("size");
  if (size != doc.end() && !size->is_null()) {
    if (!size->is_number_integer()) return Error::New("layer.json: \"size\" is not an integer");
    m.Size = size->get<int64_t>();
  }
  return m;
}

// The path serves only the error texts. Nothing here checks that an id looks like a digest;
// validateZarnLayers gets that by comparing the whole list with digests it computed itself.
Result<LayersList> decodeLayersList(const std::string& text, const std::string& path) {
  json doc = util::ReadJson(text);
  if (doc.is_discarded()) return Error::New(path + ": invalid JSON");
  LayersList list;
  if (doc.is_null()) return list;
  if (!doc.is_object()) return Error::New(path + ": not a JSON object");
  auto layers = doc.find("fsLayers");
  if (layers == doc.end() || layers->is_null()) return list;
  if (!layers->is_array()) return Error::New(path + ": \"fsLayers\" is not a list");
  for (const auto& id : *layers) {
    if (!id.is_string()) return Error::New(path + ": \"fsLayers\" holds an element that is not a text");
    list.Layers.push_back(id.get<std::string>());
  }
  return list;
}

// The "layer.tar" of a layer directory of the extracted image (a real path): the directory
// itself is never a link, the file may be one that stays inside the image.
Result<std::string> imageLayerTar(const std::string& rootfs, const std::string& dockerId) {
  std::string dir = util::JoinPath(rootfs, dockerId);
  std::string path = util::JoinPath(dir, "layer.tar");
  struct stat st {};
  // lstat and not stat: a link to a directory shows up as a link and so fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return SysError("Unable to stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("Error: not a directory. Unable to read " + dir);
  if (::lstat(path.c_str(), &st) != 0) return SysError("Unable to stat", path, errno);
  // A link is resolved against rootfs, which therefore has to be a real path. Another kind of file
  // is returned as it is; digestOfRegular rejects it on opening if it is not regular.
  if (S_ISLNK(st.st_mode)) return RegularFileInside(rootfs, path);
  return path;
}

// Returns the bytes of "layer.json" of the extracted package layer when "layer.mf" vouches for
// them.
Result<std::string> validateLayerManifest(const std::string& layer) {
  auto& log = logging::Log();
  auto mf = readSmallFile(util::JoinPath(layer, "layer.mf"), PACKAGE_FILE_LIMIT);
  if (!mf.ok()) {
    log.Debugln("Unable to read manifest file of layer ", layer);
    return mf.error();
  }
  auto layerJson = readSmallFile(util::JoinPath(layer, "layer.json"), PACKAGE_FILE_LIMIT);
  if (!layerJson.ok()) {
    log.Debugln("Unable to read layer.json file of layer ");
    return layerJson.error();
  }
  std::string expected = LayerManifestText(*layerJson);
  size_t start = 0;
  // Compares line by line, and a whole line must equal the expected text. For "a\nb" the first
  // round compares the one character at 0, the second everything from 2 on, as no line end
  // follows. After a final line end, start equals the size, which compare still allows and treats
  // as an empty line.
  for (;;) {
    size_t end = mf->find('\n', start);
    if (mf->compare(start, end == std::string::npos ? std::string::npos : end - start, expected) == 0) {
      // The very bytes that were hashed are handed back, so the metadata is decoded from them and
      // not from a second read of the file.
      return *layerJson;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  log.Debugln("layer.json of ", layer, " is corrupted");
  return Error::New("Invalid layer package");
}

// imageDigests: docker id -> digest of its "layer.tar" in the image being packaged.
Error validateLayerContents(const std::string& layer, const LayerMetadata& metadata,
                            const std::map<std::string, std::string>& imageDigests, const std::string& listedId) {
  auto& log = logging::Log();
  std::string rel = metadata.DockerId + "/layer.tar";
  // This lookup has to come before DockerId is used in a path. DockerId is read from the package,
  // but the keys of imageDigests have passed isPlainName, so a match cannot lead out of the
  // extracted package.
  auto image = imageDigests.find(metadata.DockerId);
  if (image == imageDigests.end()) {
    log.Debugln("The layer ", metadata.DockerId, " of ", layer, " is no layer of the docker image");
    return Error::New("Invalid Zarn package");
  }
  struct stat st {};
  std::string dir = util::JoinPath(layer, metadata.DockerId);
  // Starts as an error and is replaced only when lstat finds a real directory, so a missing
  // directory, a link and an unreadable archive all end in the same branch below.
  Result<std::string> own = Error::New("open " + dir + ": not a directory");
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) own = digestOfRegular(util::JoinPath(dir, "layer.tar"));
  if (!own.ok()) {
    log.Debugln("Unable to open ", rel, " file in ", layer);
    return own.error();
  }
  // Four values must be one: the digest of the packaged archive, that of the image's archive, the
  // id in "layer.json" and the id in the list. Comparing fewer would let a package pass under
  // another layer's name.
  if (*own != image->second || *own != metadata.LayerId || *own != listedId) {
    log.Debugln("checksum of layer contents in zarn package and docker image don't match ", *own, image->second,
                metadata.LayerId);
    return Error::New("Invalid Zarn package");
  }
  return {};
}

Error validateLayer(const std::string& layerTarball, const std::string& listedId,
                    const std::map<std::string, std::string>& imageDigests) {
  auto& log = logging::Log();
  if (!util::Exists(layerTarball)) {
    log.Debugln("File not found ", layerTarball);
    return Error::New("File not found");
  }
  auto cwd = util::Getwd();
  // A failed Getwd is carried into made, so that one check below reports both failures.
  auto made = cwd.ok() ? MakeStampedDir(*cwd) : util::Result<util::TempName>(cwd.error());
  if (!made.ok()) {
    log.Debugln("Unable to create a temporary directory");
    return made.error();
  }
  std::string dir = made->path();
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeDir([dir] { (void)util::RemoveAll(dir); });
  if (Error e = util::ExtractTarball(layerTarball, dir)) {
    log.Errorln("Unable to extract layer's tar ball");
    return e;
  }
  // The steps build on each other: the manifest check yields the bytes, these yield the metadata,
  // and only the metadata tells which directory of the package holds the layer archive.
  auto layerJson = validateLayerManifest(dir);
  if (!layerJson.ok()) {
    log.Debugln("Unable to validate layer's manifest", layerTarball);
    return layerJson.error();
  }
  auto metadata = decodeLayerMetadata(*layerJson);
  if (!metadata.ok()) {
    log.Debugln("Unable to unmarshal layer metadata ", layerTarball);
    return metadata.error();
  }
  if (Error e = validateLayerContents(dir, *metadata, imageDigests, listedId)) {
    log.Debugln("Unable to validate layer contents", layerTarball);
    return e;
  }
  return {};
}

// A layers directory is re-used only when its list names exactly the image's layers, in
// manifest order, and every listed package holds the same "layer.tar": a list that lacks a
// layer would leave it out of the layers package.
Error validateZarnLayers(const std::string& layersDir, const std::string& rootfs,
                         const std::vector<std::string>& dockerIds) {
  auto& log = logging::Log();
  std::string listPath = util::JoinPath(layersDir, LAYER_LIST_FILE);
  auto text = readSmallFile(listPath, LIST_LIMIT);
  if (!text.ok()) {
    log.Debugln("Unable to read ", listPath);
    return text.error();
  }
  auto list = decodeLayersList(*text, listPath);
  if (!list.ok()) {
    log.Debugln("Unable to unmarshal ", listPath);
    return list.error();
  }
  std::map<std::string, std::string> imageDigests;
  std::vector<std::string> expected;
  for (const auto& id : dockerIds) {
    std::string rel = id + "/layer.tar";
    auto file = imageLayerTar(rootfs, id);
    if (!file.ok()) {
      log.Debugln("Unable to read ", rel, " file in ", rootfs, file.error());
      return file.error();
    }
    auto digest = digestOfRegular(*file);
    if (!digest.ok()) {
      log.Debugln("Unable to calculate checksum of layer ", rel, " in ", rootfs, digest.error());
      return digest.error();
    }
    // Keyed by docker id for the lookup of single packages, while expected keeps the same digests
    // in manifest order, repeats included.
    imageDigests[id] = *digest;
    expected.push_back(*digest);
  }
  // Comparing the vectors covers count, order and repeats at once: a list [a, b] does not match an
  // image with [b, a] or [a, b, b]. It also runs before any package is extracted, which is the
  // costly part.
  if (list->Layers != expected) {
    log.Debugln("The layer list ", listPath, " does not name the layers of the docker image");
    return Error::New("Layer list does not match the docker image");
  }
  std::set<std::string> checked;
  for (const auto& id : list->Layers) {
    // Layers with equal contents share one id and so one package file. For a list [x, y, x] the
    // packages of x and y are each checked once.
    if (!checked.insert(id).second) continue;
    if (Error e = validateLayer(util::JoinPath(layersDir, LayerPackageName(id)), id, imageDigests)) return e;
  }
  return {};
}

// The layer directory of each "Layers" entry, in order.
Result<std::vector<std::string>> layerDirsOf(const json& layers) {
  std::vector<std::string> dirs;
  for (const auto& layer : layers) {
    // An entry that is not a text becomes an empty id, which isPlainName refuses, so both kinds of
    // bad entry give the same error.
    std::string id = layer.is_string() ? LayerIdOf(layer.get<std::string>()) : std::string();
    if (!isPlainName(id)) {
      return Error::New("Layer entry " + layer.dump() + " in the docker manifest file names no layer directory");
    }
    dirs.push_back(id);
  }
  return dirs;
}

// Unlike readLayerDirs, this reads the manifest from a folder and logs nothing; takeSignedMetadata
// uses it on both trees and its caller reports the failure.
Result<std::vector<std::string>> layerDirsOfImage(const std::string& dir) {
  auto manifest = GetManifestFile(dir);
  if (!manifest.ok()) return manifest.error();
  if (Error e = CheckSavedImageLayout(*manifest)) return e;
  auto layers = manifest->find("Layers");
  if (layers == manifest->end() || !layers->is_array()) {
    return Error::New("Layers in the docker manifest file is not a list");
  }
  return layerDirsOf(*layers);
}

// A signed image names itself in its configuration's labels, so its own metadata differs from
// what was signed; its layers do not. The tree becomes the signed metadata with the image's
// layer archives placed by position.
Error takeSignedMetadata(const std::string& tmp, const std::string& signedMetadata) {
  if (Error e = CheckLinksInsideTree(signedMetadata)) return e;
  // The image's own layer order must be read now, because the copy further down replaces the
  // manifest it comes from. Up to the creation of the side folder nothing has been changed.
  auto from = layerDirsOfImage(tmp);
  if (!from.ok()) return from.error();
  auto to = layerDirsOfImage(signedMetadata);
  if (!to.ok()) return to.error();
  if (from->size() != to->size()) {
    return Error::New("The signed docker metadata lists " + std::to_string(to->size()) + " layers, the docker image " +
                      std::to_string(from->size()));
  }
  // Hard links keep the layer archives while the tree around them is replaced.
  const std::string aside = tmp + ".layers";
  // The side folder is a sibling of the tree, so replacing the tree does not touch it, and hard
  // links, which cannot cross file systems, normally work between the two. An existing folder of
  // that name is an error.
  if (::mkdir(aside.c_str(), 0700) != 0) return SysError("Unable to create folder", aside, errno);
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeAside([aside] { (void)util::RemoveAll(aside); });
  for (size_t i = 0; i < from->size(); ++i) {
    auto layer = imageLayerTar(tmp, (*from)[i]);
    if (!layer.ok()) return layer.error();
    // Named by position, as the directory names of the two manifests may differ: layer 0 from
    // "aaa" is kept as "0" and then linked into the directory that the signed manifest lists
    // first, say "bbb".
    const std::string kept = aside + "/" + std::to_string(i);
    if (::link(layer->c_str(), kept.c_str()) != 0) return SysError("Unable to link", *layer, errno);
  }
  if (Error e = util::CopyFolder(signedMetadata, tmp, {})) return e;
  for (size_t i = 0; i < to->size(); ++i) {
    const std::string dir = util::JoinPath(tmp, (*to)[i]);
    struct stat st {};
    // The signed metadata may lack a directory for a layer, which is then created. If lstat failed
    // for another reason, mkdir fails too and its error is reported.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (::mkdir(dir.c_str(), 0755) != 0) return SysError("Unable to create folder", dir, errno);
    } else if (!S_ISDIR(st.st_mode)) {
      return Error::New("Error: not a directory. Unable to use " + dir);
    }
    const std::string layer = util::JoinPath(dir, "layer.tar");
    // link never overwrites, so a "layer.tar" already present at this place makes the call fail
    // instead of being used in the image's stead.
    if (::link((aside + "/" + std::to_string(i)).c_str(), layer.c_str()) != 0) {
      return SysError("Unable to link", layer, errno);
    }
  }
  return {};
}

// Extracts the saved image rootfs into tmpDir; returns the real path of the extracted tree.
Result<std::string> extractImage(const std::string& rootfs, const std::string& tmpDir,
                                 const std::shared_ptr<logging::Element>& el) {
  std::string tmp = util::AbsPath(tmpDir);
  Error extracted =
      tmp.empty() ? Error::New("Unable to get the absolute path of " + tmpDir) : util::ExtractTarball(rootfs, tmp);
  // Here extracted tests true when there was an error. The real path is resolved only after a
  // successful extraction, and the three possible failures meet in one result so that a single
  // report covers them.
  Result<std::string> realTmp = extracted ? Result<std::string>(extracted) : realPath(tmp);
  if (!realTmp.ok()) {
    el->Context["Temp dir"] = tmp;
    logging::printError(el, "FileOpenError", "Unable to extract docker image contents", realTmp.error().Text());
    return realTmp.error();
  }
  return realTmp;
}

// The layer directories that the manifest's "Layers" name, in order.
Result<std::vector<std::string>> readLayerDirs(const json& manifest, const std::shared_ptr<logging::Element>& el) {
  const std::string layersMessage = "Unable to read layers IDs from manifest file in docker image";
  auto layers = manifest.find("Layers");
  if (layers == manifest.end() || !layers->is_array()) {
    Error e = Error::New("Layers in the docker manifest file is not a list");
    logging::printError(el, "DockerImageFormatError", layersMessage, e.Text());
    return e;
  }
  if (Error e = CheckSavedImageLayout(manifest)) {
    logging::printError(el, "DockerImageFormatError", layersMessage, e.Text());
    return e;
  }
  auto ids = layerDirsOf(*layers);
  if (!ids.ok()) {
    logging::printError(el, "DockerImageFormatError", layersMessage, ids.error().Text());
    return ids.error();
  }
  return ids;
}

}  // namespace

// The error number is a parameter, so the string work in here cannot change the errno that is
// being reported.
util::Error SysError(const std::string& what, const std::string& path, int err) {
  return util::Error::New("Error: " + std::string(std::strerror(err)) + ". " + what + " " + path);
}

std::string LocalStamp() { return util::LocalTime("%Y%m%d%H%M%S"); }

util::Result<util::UniqueFd> OpenRegular(const std::string& path) {
  auto fd = util::OpenRegularFile(path, {.noFollow = true});
  const auto* failed = fd.ok() ? nullptr : fd.error().As<util::OpenRegularError>();
  // Only a failure after the open step is reworded as "not a regular file". A failed open itself,
  // such as a missing file, keeps its own error.
  if (failed && failed->step() != util::OpenRegularError::Step::Open) {
    return util::Error::New("open " + path + ": not a regular file");
  }
  return fd;
}

Result<std::string> EncodeLayerMetadata(const LayerMetadata& m) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys. "layer.mf"
  // holds a digest of these exact bytes, so order and spacing are part of the package format.
  nlohmann::ordered_json doc;
  doc["docker_id"] = m.DockerId;
  doc["layer_id"] = m.LayerId;
  doc["integrity_check_algo"] = m.ChecksumAlgo;
  doc["arch"] = m.Arch;
  doc["OS"] = m.OS;
  doc["created"] = m.Created;
  doc["size"] = m.Size;
  doc["docker_version"] = m.DockerVer;
  return util::MarshalJson(doc);
}

std::string EncodeLayersList(const LayersList& list) {
  nlohmann::ordered_json doc;
  doc["fsLayers"] = nlohmann::ordered_json::array();
  for (const auto& id : list.Layers) doc["fsLayers"].push_back(id);
  auto text = util::MarshalJson(doc);
  return text.ok() ? *text : std::string();
}

// validateLayerManifest compares against this same text. Changing the prefix or the digest form
// makes packages written earlier fail validation, and the layers are then generated anew.
std::string LayerManifestText(std::string_view layerJson) {
  return LAYER_MF_PREFIX + util::ComputeSHA256Checksum(layerJson);
}

std::string LayerPackageName(const std::string& layerId) { return layerId + ".tar.gz"; }

Result<LayersList> ReadLayersList(const std::string& layersDir) {
  std::string path = util::JoinPath(layersDir, LAYER_LIST_FILE);
  auto text = readSmallFile(path, LIST_LIMIT);
  if (!text.ok()) return text.error();
  return decodeLayersList(*text, path);
}

std::string GetCreatedTimeStamp(const json& config) {
  if (config.is_object()) {
    auto it = config.find("created");
    if (it != config.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return rfc3339Now();
}

Result<std::string> GenerateZarnLayers(const std::string& rootfs, const std::string& tmpDir,
                                       const packaging::PackageDescriptor& descriptor,
                                       const std::string& signedMetadata) {
  auto& log = logging::Log();
  auto el = log.withFields({{"docker exported rootfs file", rootfs}});
  if (!util::Exists(rootfs)) {
    logging::printError(el, "FileNotFoundError", "Unable to find rootfs file", "");
    log.Errorln("Error: Docker rootfs ", rootfs, " not found in the project dir");
    return Error::New("Docker rootfs not found");
  }
  // Links are judged against the real path of the extracted tree.
  auto realTmp = extractImage(rootfs, tmpDir, el);
  if (!realTmp.ok()) return realTmp.error();
  const std::string tmp = *realTmp;
  // This must precede the reading of manifest and configuration, since it replaces both files in
  // the extracted tree.
  if (!signedMetadata.empty()) {
    if (Error e = takeSignedMetadata(tmp, signedMetadata)) {
      logging::printError(el, "DockerImageFormatError", "Unable to use the docker metadata of the signed docker image",
                          e.Text());
      return e;
    }
  }
  auto files = GetManifestAndConfigFiles(tmp);
  if (!files.ok()) {
    logging::printError(el, "FileNotFoundError", "Unable to find/read docker manifest and/or config file",
                        files.error().Text());
    return files.error();
  }
  const json& config = files->config;
  // One object serves all layers: the members set here are common to them, DockerId is set per
  // round, and PackageLayer fills in the rest.
  LayerMetadata metadata;
  metadata.Arch = descriptor.AppText({"cpuarch"});
  metadata.OS = "linux";
  metadata.Created = GetCreatedTimeStamp(config);
  auto version = config.find("docker_version");
  if (version != config.end() && version->is_string()) metadata.DockerVer = version->get<std::string>();

  auto ids = readLayerDirs(files->manifest, el);
  if (!ids.ok()) return ids.error();
  const std::vector<std::string>& dockerIds = *ids;

  std::string dir = LAYERS_DIR;
  if (util::Exists(LAYERS_DIR)) {
    log.Debugln("directory [", LAYERS_DIR, "] already exists in the project dir");
    // The negation means "no error", so this is the branch for a directory that matches. Any
    // failure to validate, even an unreadable list, leads to a new directory and not to an error.
    if (!validateZarnLayers(LAYERS_DIR, tmp, dockerIds)) {
      log.Debugln("Re-using the layers in the dir:", LAYERS_DIR);
      return dir;
    }
    // The stamp counts whole seconds. If a directory with the same stamp exists already, the mkdir
    // below fails and nothing in it is overwritten.
    dir = std::string(LAYERS_DIR) + "_" + LocalStamp();
    log.Debugln("Unable to validate layers in the dir ", LAYERS_DIR, ". Generating new layers");
    log.Debugln("Writing layers to directory ", dir);
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    Error e = SysError("Unable to create folder", dir, errno);
    el->Context["directory"] = dir;
    logging::printError(el, "FileCreateError", "Failed to create directory", e.Text());
    return e;
  }
  std::string out = util::AbsPath(dir);
  // The run has failed already.
  logging::ScopedCleanup removeNew([out, dir] { (void)util::RemoveAll(out.empty() ? dir : out); });
  // The removal is registered before this check, so the directory just made goes away here too, by
  // its relative name as no absolute one is known.
  if (out.empty()) {
    Error e = Error::New("Unable to get the absolute path of " + dir);
    logging::printError(el, "OSFileSysOperError", "Failed to get current working directory", e.Text());
    return e;
  }

  std::vector<std::string> layerIds;
  for (const auto& id : dockerIds) {
    metadata.DockerId = id;
    if (Error e = PackageLayer(id, tmp, metadata, out)) return e;
    // LayerId is valid only after PackageLayer has returned, because the id is the digest of the
    // archive it has just packaged.
    layerIds.push_back(metadata.LayerId);
  }
  // The list is written after all the packages, so it never names one that was not completed.
  if (Error e = writeLayerListToFile(layerIds, out)) {
    logging::printError(el, "FileCreateError", "Failed to write layer list to a file", e.Text());
    return e;
  }
  // Until this point every return removes the new directory. Dismissing any earlier would leave a
  // partial one behind after a failure.
  removeNew.dismiss();
  return dir;
}

Error CreateLayersMetadata(const std::string& srcdir, const std::string& targetdir) {
  auto el = logging::Log().withFields({{"Temp rootfs dir", srcdir}, {"Docker metadata dir", targetdir}});
  util::Hashset<std::string> exclude;
  exclude.Add("layer.tar");
  if (!util::Exists(srcdir) || !util::Exists(targetdir)) {
    logging::printError(el, "FileNotFoundError", "Failed to find one or both of source and target directories", "");
    return Error::New("File not found");
  }
  const std::string failed = "Unable to copy " + srcdir + "to " + targetdir;
  // The link check compares targets with the root, so the root itself must be free of links.
  auto root = realPath(srcdir);
  if (!root.ok()) return Error::New(failed);
  // The folder copy follows links; only those that stay inside the image may be followed.
  Error refused = util::WalkTree(*root, [&](const util::WalkInfo& w) -> Result<util::WalkAction> {
    // Links named "layer.tar" are passed over because the copy leaves out that name anyway; a link
    // of any other name must lead to a regular file inside the tree.
    if (!S_ISLNK(w.st.st_mode) || exclude.contains(util::BaseName(w.rel))) return util::WalkAction::Continue;
    auto target = RegularFileInside(*root, w.path);
    if (!target.ok()) return target.error();
    return util::WalkAction::Continue;
  });
  if (refused) return Error::New(failed + ": " + refused.Text());
  if (Error e = util::CopyFolder(*root, util::AbsPath(targetdir), exclude)) return Error::New(failed);
  return {};
}

}  // namespace zarn::docker

/*
 * Packs one layer directory of an extracted docker image into a gzip-compressed tar named after
 * the SHA-256 of the layer.tar inside it. PackageLayer passes a single tar writer through the
 * steps in archive order: the directory entry, its items sorted by name, then layer.json and
 * layer.mf. Size and digest of layer.tar are collected while its bytes stream through and then
 * complete the caller's LayerMetadata. As the final name depends on that digest, everything goes
 * to a temporary file first, which takes the final name only after the archive is closed.
 */
#include "docker/layers/zarn_layers_internal.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "docker/layered/layered_work.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"
#include "util/gzip_stream.hpp"
#include "util/text.hpp"

namespace zarn::docker {
namespace {

using json = nlohmann::json;
using util::Error;
using util::Result;

// Looks a uid up once and remembers the answer. An id without an entry, or one whose record does
// not fit the 16384-byte buffer, gives an empty name, which is cached too; the header still
// carries the number.
std::string userName(uid_t uid) {
  static std::map<uid_t, std::string> cache;
  auto it = cache.find(uid);
  if (it != cache.end()) return it->second;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) name = found->pw_name;
  return cache[uid] = name;
}

std::string groupName(gid_t gid) {
  static std::map<gid_t, std::string> cache;
  auto it = cache.find(gid);
  if (it != cache.end()) return it->second;
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  std::string name;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) name = found->gr_name;
  return cache[gid] = name;
}

// The header of one item as the file system describes it.
Result<util::TarHeader> headerOf(const struct stat& st, const std::string& name) {
  util::TarHeader h;
  h.name = name;
  if (S_ISDIR(st.st_mode)) {
    h.type = util::TarType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    h.type = util::TarType::Regular;
    h.size = st.st_size;
  } else {
    // Links end here as well, so callers must resolve or reject them before asking for a header.
    return Error::New("Error: not a regular file or directory. Unable to archive " + name);
  }
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.uname = userName(st.st_uid);
  h.gname = groupName(st.st_gid);
  h.mtime = st.st_mtime;
  return h;
}

// readdir gives no fixed order, so the names are sorted by bytes to make the entry order
// repeatable: json, layer.tar and VERSION come out as VERSION, json, layer.tar.
Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return SysError("Unable to read directory", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call so that a value left by other code is not taken for a failure.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  if (errno != 0) return SysError("Unable to read directory", dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

// The layer format names its first entry, the layer directory, without the "/" that the tar
// writer gives every directory: a plain ustar header of a directory at the start of the stream
// loses it (and gets its checksum again). A stream that starts otherwise (an extended header)
// is left as written.
void stripDirectorySlash(char* h) {
  // Offsets in the ustar header: 156 is the type, with '5' for a directory, 257 the magic and 345
  // the path prefix. A path split into prefix and name is left alone.
  if (h[156] != '5' || std::memcmp(h + 257, "ustar", 5) != 0 || h[345] != '\0') return;
  size_t len = ::strnlen(h, 100);
  // A lone "/" stays, and so does a name that fills all 100 bytes. For "abc/" the length is 4 and
  // byte 3 becomes the terminator.
  if (len < 2 || len == 100 || h[len - 1] != '/') return;
  h[len - 1] = '\0';
  // The checksum is defined over the header with its own eight bytes counted as spaces, so they
  // are blanked before summing.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  // Even 512 * 255 = 130560 is 377000 in octal, so the sum fits six digits. They fill bytes 148 to
  // 153, a null follows at 154, and 155 keeps its space.
  std::snprintf(h + 148, 7, "%06o", sum & 0777777);
  h[154] = '\0';
}

// The gzip stream below a layer package's tar writer; the caller renames the file.
class GzipSink : public util::ByteSink {
 public:
  explicit GzipSink(std::unique_ptr<util::GzipFileWriter> gz) : gz_(std::move(gz)) {}
  Error Write(const void* data, size_t size) override {
    // Only the first write is looked at, and it is patched only if it brings the whole 512-byte
    // header at once; a shorter first write passes through unchanged. The data is const, so a copy
    // is altered.
    if (first_ && size >= 512) {
      first_ = false;
      std::string block(static_cast<const char*>(data), size);
      stripDirectorySlash(block.data());
      return gz_->Write(block.data(), block.size());
    }
    first_ = false;
    return gz_->Write(data, size);
  }
  Error Close() override { return gz_->Close(); }
  std::string Sha256Hex() const override { return gz_->CompressedSha256Hex(); }

 private:
  std::unique_ptr<util::GzipFileWriter> gz_;
  bool first_ = true;
};

json metadataContext(const LayerMetadata& m) {
  return {{"docker_id", m.DockerId},
          {"layer_id", m.LayerId},
          {"integrity_check_algo", m.ChecksumAlgo},
          {"arch", m.Arch},
          {"OS", m.OS},
          {"created", m.Created},
          {"size", m.Size},
          {"docker_version", m.DockerVer}};
}

Error addFileToTarball(util::TarWriter& writer, const std::string& name, std::string_view bytes) {
  util::TarHeader h;
  h.name = name;
  h.type = util::TarType::Regular;
  h.mode = 0644;
  h.mtime = 0;
  if (Error e = util::WriteContentsToTar(writer, h, bytes)) {
    logging::Log().Errorln("Error: Unable to write file ", name);
    return e;
  }
  return {};
}

// Streams one regular file into the archive; digest, when given, receives the SHA-256 of it.
Error copyContent(util::TarWriter& writer, int fd, int64_t size, util::Sha256* digest) {
  // Reads at most 1 MiB at a time: a file of 2.5 MiB takes three reads, or more if some come back
  // short. Exactly size bytes are copied because the header stating that size is already written;
  // whatever is appended to the file meanwhile is left out.
  std::vector<char> buf(1 << 20);
  int64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Error::New("unexpected end of file: the file shrank while it was archived");
    // The digest sees the same buffer that goes into the archive, so it describes the archived
    // bytes even if the file changes on disk.
    if (digest) digest->Update(buf.data(), static_cast<size_t>(n));
    if (Error e = writer.WriteData(buf.data(), static_cast<size_t>(n))) return e;
    left -= n;
  }
  return {};
}

// The package's tar writer over a gzip stream into tmpPath (its mode is set when it is renamed).
Result<std::unique_ptr<util::TarWriter>> createLayerPackage(const std::string& tmpPath, const std::string& tmpName,
                                                            const std::shared_ptr<logging::Element>& el) {
  auto gz = util::GzipFileWriter::Create(tmpPath);
  if (!gz.ok()) {
    el->Context["file"] = tmpName;
    logging::printError(el, "FileCreateError", "Failed to create temporary file", gz.error().Text());
    return gz.error();
  }
  auto tw = util::TarWriter::Create(std::make_unique<GzipSink>(std::move(*gz)));
  if (!tw.ok()) {
    el->Context["file"] = tmpName;
    logging::printError(el, "FileCreateError", "Failed to create temporary file", tw.error().Text());
    return tw.error();
  }
  return std::move(*tw);
}

// The first entry: the layer directory itself, which is never followed as a link.
Error writeLayerDirHeader(util::TarWriter& writer, const std::string& layerDir, const std::string& dockerId,
                          const std::shared_ptr<logging::Element>& el) {
  struct stat dst {};
  if (::lstat(layerDir.c_str(), &dst) != 0) {
    Error e = SysError("Unable to stat", layerDir, errno);
    logging::printError(el, "OSFileSysOperError", "Failed to stat Docker layer directory", e.Text());
    return e;
  }
  if (!S_ISDIR(dst.st_mode)) {
    Error e = Error::New("Error: not a directory (a layer directory is never followed as a link). " + layerDir);
    logging::printError(el, "OSFileSysOperError", "Failed to stat Docker layer directory", e.Text());
    return e;
  }
  auto dirHeader = headerOf(dst, dockerId);
  if (!dirHeader.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to get layer directory header info",
                        dirHeader.error().Text());
    return dirHeader.error();
  }
  if (Error e = writer.WriteHeader(*dirHeader)) {
    el->Context["file"] = dockerId;
    logging::printError(el, "FileWriteError", "Failed to write file to layer tar ball", e.Text());
    return e;
  }
  return {};
}

// What the items of a layer directory tell of its "layer.tar".
struct LayerTar {
  std::string path;  // empty: the directory holds none
  int64_t size = 0;
  std::string digest;
  // Also true for a link that leads to a regular file; false for a directory called layer.tar.
  bool regular = false;
};

// The items of the layer directory in name order; a link is followed only to a regular file
// inside the extracted image.
Result<LayerTar> writeLayerItems(util::TarWriter& writer, const std::string& layerDir, const std::string& rootfs,
                                 const std::string& dockerId, const std::shared_ptr<logging::Element>& el) {
  auto names = sortedNames(layerDir);
  if (!names.ok()) {
    logging::printError(el, "OSFileSysOperError", "Failed to read files from docker layer directory",
                        names.error().Text());
    return names.error();
  }
  LayerTar layerTar;
  for (const auto& name : *names) {
    std::string path = util::JoinPath(layerDir, name);
    std::string entry = dockerId + "/" + name;
    auto headerError = [&](const Error& e) {
      el->Context["file"] = path;
      logging::printError(el, "OSFileSysOperError", "Failed to get tar file header info", e.Text());
      return e;
    };
    std::string readPath = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return headerError(SysError("Unable to stat", path, errno));
    if (S_ISLNK(st.st_mode)) {
      auto target = RegularFileInside(rootfs, path);
      if (!target.ok()) return headerError(target.error());
      // From here size, mode, time and contents come from the target while the entry keeps the
      // link's own name, so the archive holds a plain file in place of the link.
      readPath = *target;
      if (::stat(readPath.c_str(), &st) != 0) return headerError(SysError("Unable to stat", readPath, errno));
    }
    auto header = headerOf(st, entry);
    if (!header.ok()) return headerError(header.error());
    bool isLayerTar = path.ends_with("layer.tar");
    if (isLayerTar) {
      layerTar.path = path;
      layerTar.size = header->size;
      layerTar.regular = header->type == util::TarType::Regular;
    }
    util::UniqueFd in;
    // Directories and empty files have no data to copy, so nothing is opened for them; a
    // subdirectory adds a single header and is not entered. Opening comes before the header is
    // written, so a failed open leaves no header without its data.
    if (header->type == util::TarType::Regular && header->size > 0) {
      auto fd = OpenRegular(readPath);
      if (!fd.ok()) {
        el->Context["file"] = path;
        logging::printError(el, "FileReadError", "Failed to read file contents from docker layer", fd.error().Text());
        return fd.error();
      }
      in = std::move(*fd);
    }
    // Fresh for each item, though only the result for layer.tar is kept. An empty layer.tar gives
    // the SHA-256 of no bytes.
    util::Sha256 digest;
    Error e = writer.WriteHeader(*header);
    if (!e && in.valid()) e = copyContent(writer, in.get(), header->size, &digest);
    if (e) {
      el->Context["file"] = entry;
      logging::printError(el, "FileWriteError", "Failed to write file contents to layer tar ball", e.Text());
      return e;
    }
    if (isLayerTar) layerTar.digest = digest.HexFinal();
  }
  return layerTar;
}

// A layer directory must hold its "layer.tar" as a regular file (or a link to one).
Error checkLayerTar(const LayerTar& layerTar, const std::string& dockerId,
                    const std::shared_ptr<logging::Element>& el) {
  if (layerTar.path.empty()) {
    Error e = Error::New("open : no such file or directory");
    el->Context["file"] = layerTar.path;
    logging::printError(el, "FileReadError", "Failed to open docker layer archive", e.Text());
    return e;
  }
  // Without this test a directory would pass with the digest of no bytes, and the package would be
  // named after it.
  if (!layerTar.regular) {
    Error e = Error::New("read " + layerTar.path + ": is a directory");
    el->Context["Layer docker ID"] = dockerId;
    logging::printError(el, "InternalError", "Error while computing checksum of a layer in rootfs", e.Text());
    return e;
  }
  return {};
}

// "layer.json" of the completed metadata and "layer.mf" that vouches for it, as the last entries.
Error writeLayerMetadata(util::TarWriter& writer, const LayerTar& layerTar, LayerMetadata& metadata,
                         const std::shared_ptr<logging::Element>& el) {
  // Set before encoding, since layer.json is made from these fields. The caller's object keeps
  // them even if a later step fails.
  metadata.Size = layerTar.size;
  metadata.LayerId = layerTar.digest;
  metadata.ChecksumAlgo = "SHA256";
  auto layerJson = EncodeLayerMetadata(metadata);
  if (!layerJson.ok()) {
    el->Context["data"] = metadataContext(metadata);
    logging::printError(el, "DataMarshalError", "Failed to marshal data into JSON", layerJson.error().Text());
    return layerJson.error();
  }
  if (Error e = addFileToTarball(writer, "layer.json", *layerJson)) {
    logging::printError(el, "FileCreateError", "Failed to write layer metadata file to layer tar ball", e.Text());
    return e;
  }
  // The manifest text is made from the very string stored as layer.json; encoding the metadata
  // again after a change would break the match.
  if (Error e = addFileToTarball(writer, "layer.mf", LayerManifestText(*layerJson))) {
    logging::printError(el, "FileCreateError", "Failed to write manifest file to layer tar ball", e.Text());
    return e;
  }
  return {};
}

}  // namespace

// The caller's metadata leaves with size, layer id and checksum algorithm filled in. A failing
// step returns at once, and the temporary file is then deleted.
util::Error PackageLayer(const std::string& dockerId, const std::string& rootfs, LayerMetadata& metadata,
                         const std::string& outDir) {
  auto& log = logging::Log();
  auto el = log.withFields({{"Layer docker Id", dockerId}, {"Docker exported rootfs", rootfs}});
  std::string tmpName = LocalStamp() + ".tar.gz";
  std::string tmpPath = util::JoinPath(outDir, tmpName);
  // Registered before the file exists and ahead of the writer, so on return the writer is
  // destroyed first and the unlink follows.
  logging::ScopedCleanup removeTemp([tmpPath] { ::unlink(tmpPath.c_str()); });
  auto tw = createLayerPackage(tmpPath, tmpName, el);
  if (!tw.ok()) return tw.error();
  util::TarWriter& writer = **tw;

  std::string layerDir = util::JoinPath(rootfs, dockerId);
  if (Error e = writeLayerDirHeader(writer, layerDir, dockerId, el)) return e;
  auto layerTar = writeLayerItems(writer, layerDir, rootfs, dockerId, el);
  if (!layerTar.ok()) return layerTar.error();
  if (Error e = checkLayerTar(*layerTar, dockerId, el)) return e;
  if (Error e = writeLayerMetadata(writer, *layerTar, metadata, el)) return e;

  // Has to succeed before the rename: closing writes out the remaining data, and a file renamed
  // earlier could be cut short.
  if (Error e = writer.Close()) {
    log.Errorln("Error: Unable to flush tar file contents while creating a new layer, ", metadata.LayerId);
    return e;
  }
  // Identical layers share one package: the later one replaces the earlier.
  std::string final = util::JoinPath(outDir, LayerPackageName(metadata.LayerId));
  if (Error e = util::ReplaceKeepingMode(tmpPath, final)) {
    log.Errorln("Unable to create layer ", metadata.LayerId, " tar ball");
    return e;
  }
  removeTemp.dismiss();
  return {};
}

}  // namespace zarn::docker

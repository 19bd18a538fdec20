#pragma once
// Saved Docker image archives (the uncompressed tar a daemon writes when it saves an image):
// readers of the manifest and the image configuration, the layer digests, and the rewrite that
// every editing pass goes through. The manifest (its first image) and the configuration are
// plain JSON objects; their members are reached by key:
//   manifest: "RepoTags" (list of image names), "Config" (name of the configuration entry),
//             "Layers" (list of "<id>/layer.tar", bottom layer first)
//   config:   "history" (list of steps, oldest first; a step without a layer holds
//             "empty_layer"), "rootfs"."diff_ids" (list of "sha256:<hex>", bottom first),
//             "config" (Env, Cmd, Labels, ...), "architecture", "os"
// Readers log the error lines the user sees and return the error; they never end the program.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/archive.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// Names of the two entries of the last archive read: "manifest.json", and the "Config" text
// ("" when it was absent or not text). The final rewrite of the emulation removal finds its
// entries by them.
std::string& ManifestFileName();
std::string& CfgFileName();

// Which paths the readers take as archives. Plain: a path ending in ".tar" is a plain archive and
// any other path a directory holding an extracted one (the editing passes and the layer packager).
// WithCompressed: a path ending in "tar.gz" or "tgz" is a gzip-compressed archive as well (the
// inspection of an image named by its archive, which counts such names as archives).
enum class SavedImagePaths { Plain, WithCompressed };

// Reads the manifest of an archive (the first entry whose name ends with "manifest.json") or of a
// directory (its "manifest.json"). Returns the first image object of the manifest array.
util::Result<nlohmann::json> GetManifestFile(const std::string& path, SavedImagePaths paths = SavedImagePaths::Plain);
// Reads the configuration that the manifest's "Config" names: from the archive (the entry of that
// whole name, or whose name ends with "/" and it) or from the directory (a name that is absolute
// or climbs out is refused). An absent, empty or non-text "Config" is refused.
util::Result<nlohmann::json> GetCfgFile(const std::string& path, const nlohmann::json& manifest,
                                        SavedImagePaths paths = SavedImagePaths::Plain);

struct ManifestAndConfig {
  nlohmann::json manifest;
  nlohmann::json config;
};
// Both reads, in this order, for image inspection without a daemon, the layer packager and the
// emulation removal.
util::Result<ManifestAndConfig> GetManifestAndConfigFiles(const std::string& path,
                                                          SavedImagePaths paths = SavedImagePaths::Plain);

// "rootfs"."diff_ids" (a JSON list) / replaces it.
util::Result<nlohmann::json> GetDiffIds(const nlohmann::json& config);
util::Error SetDiffIds(nlohmann::json& config, const nlohmann::json& diffIds);

// Typed views of the manifest for callers that only need texts: elements that are not texts
// are left out (RepoTags) or make the view fail (Layers).
std::vector<std::string> ManifestRepoTags(const nlohmann::json& manifest);
std::string ManifestConfigName(const nlohmann::json& manifest);
util::Result<std::vector<std::string>> ManifestLayers(const nlohmann::json& manifest);

// The text of a "Layers" element before its first "/".
std::string LayerIdOf(const std::string& layer);
// True when name is file's whole name or ends with "/" and it ("a/b" matches "x/a/b", not "xa/b").
bool NamesEntry(const std::string& name, const std::string& file);

// The bounds of a saved image's JSON members (the manifest, the configuration, a layer's "json"):
// at most 16 MiB and 64 levels of nesting. Each refusal names the member.
util::Error CheckImageJsonSize(int64_t size, const std::string& member);
util::Error CheckImageJsonDepth(const nlohmann::json& value, const std::string& member);

// Refuses (with its error line) the layout that newer daemons save, whose "Config" or "Layers"
// lie under "blobs/": the passes cannot edit it. A manifest that is no list of objects is left
// to the readers to report.
util::Error CheckSavedImageLayout(const nlohmann::json& manifest);
// The same check on an archive or directory; a missing or unreadable manifest passes.
util::Error CheckSavedImageLayoutOf(const std::string& path);

// One editing pass: reads the archive and writes a new one into a file created exclusively beside
// it, which Commit() renames over the archive. Until then the archive is untouched; an abandoned
// rewrite (an error, an unwinding exit) removes its file, and so does the exit clean-up.
class ImageRewrite {
 public:
  // Compressed archives are refused: the passes write plain tar. On failure, failed tells whether
  // opening the archive or creating the new file failed.
  enum class BeginStep { Open, Create };
  static util::Result<std::unique_ptr<ImageRewrite>> Begin(const std::string& archive, BeginStep* failed = nullptr);
  ~ImageRewrite();
  ImageRewrite(const ImageRewrite&) = delete;
  ImageRewrite& operator=(const ImageRewrite&) = delete;

  util::TarReader& Reader() { return *reader_; }
  util::TarWriter& Writer() { return *writer_; }
  const std::string& TempPath() const { return temp_; }
  // Ends the new archive (end-of-archive marker), closes it and renames it over the archive.
  // On failure, failed tells whether ending the tar stream or replacing the archive failed.
  enum class CommitStep { Flush, Replace };
  util::Error Commit(CommitStep* failed = nullptr);

 private:
  ImageRewrite() = default;
  struct Cleanup;
  std::string archive_, temp_;
  std::unique_ptr<util::TarReader> reader_;
  std::unique_ptr<util::TarWriter> writer_;
  std::unique_ptr<Cleanup> cleanup_;
  bool closing_ = false;
};

// Opens a saved archive for reading only (plain tar; compressed names are refused).
util::Result<std::unique_ptr<util::TarReader>> OpenSavedImage(const std::string& archive);

}  // namespace zarn::docker

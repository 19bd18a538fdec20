/*
 * Reads the manifest and the configuration out of a saved image, given as a tar or as a directory,
 * and rewrites such a tar in place. A read goes from a size-bounded text through the parse cache
 * to shape checks, which log and return errors. The configuration can only be read once the
 * manifest is known, since the manifest names it; both reads leave the entry names they used in
 * process-wide strings. A rewrite pairs a reader on the old archive with a writer on a temporary
 * file, and only its commit puts the new file in the old one's place.
 */
#include "docker/saved_image/saved_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace zarn::docker {
namespace {

using util::Error;
using util::Result;
using json = nlohmann::json;

constexpr const char* ASSERT_MAP = "Type assertion for map(string)interface[] data type failed";
constexpr const char* ASSERT_LIST = "Type assertion for []interface{} type failed";

// compare() cuts the range to the length of s, so a text shorter than the prefix is simply unequal
// and needs no length test.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Real manifests and configurations are a few KB and nest a handful of levels; beyond these
// the parse costs seconds and the recursive copies and encoders run out of stack.
constexpr int64_t MAX_IMAGE_JSON_BYTES = int64_t{16} << 20;
// The refusal shows this text, so it must change together with MAX_IMAGE_JSON_BYTES (16 << 20 =
// 16777216 bytes).
constexpr const char* MAX_IMAGE_JSON_TEXT = "16 MiB";
constexpr size_t MAX_IMAGE_JSON_DEPTH = 64;

Error tooLarge(const std::string& member) {
  return Error::New("Error: " + member + " of the docker image is larger than " + MAX_IMAGE_JSON_TEXT);
}

Error nestsTooDeep(const std::string& member) {
  return Error::New("Error: " + member + " of the docker image nests deeper than " +
                    std::to_string(MAX_IMAGE_JSON_DEPTH) + " levels");
}

// Every pass of a run reads the same few members again; the parse, not the read, is what costs.
// Keyed by the bytes themselves, so a rewritten archive can never be answered from an old parse.
struct ParsedText {
  // Compared before the text, so that whole texts are compared only when their hashes agree.
  size_t hash;
  std::string text;
  json value;
};

// Oldest entry first. There is no lock, so image reads must not run at the same time.
std::deque<ParsedText>& parsedTexts() {
  static std::deque<ParsedText> cache;
  return cache;
}

// The pointer leads into the cache and holds only until rememberParse() drops that entry; null
// means the text is not there. Equal hashes alone are not a hit, so a collision cannot return
// another document.
const json* cachedParse(const std::string& text) {
  const size_t hash = std::hash<std::string>{}(text);
  for (const auto& p : parsedTexts()) {
    if (p.hash == hash && p.text == text) return &p.value;
  }
  return nullptr;
}

void rememberParse(std::string text, const json& value) {
  // The manifest and the configuration of the image being worked on, and those of one rewrite.
  constexpr size_t KEPT = 4;
  auto& cache = parsedTexts();
  // First in, first out: a hit does not renew an entry, so a fifth distinct text pushes out the
  // first one however often that was used.
  if (cache.size() >= KEPT) cache.pop_front();
  // Taken while text still holds its bytes; the next line moves them into the cache.
  const size_t hash = std::hash<std::string>{}(text);
  cache.push_back({hash, std::move(text), value});
}

// Parses a manifest or configuration text once per run; a value nesting deeper than the bound
// is refused before anything copies or encodes it.
Result<json> parseImageJson(std::string text, const std::string& member) {
  // The caller gets a copy and may edit it without changing the cache. A hit needs no depth check,
  // because only documents that passed it are remembered.
  if (const json* hit = cachedParse(text)) return *hit;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (util::JsonNestsDeeperThan(doc, MAX_IMAGE_JSON_DEPTH)) {
    return nestsTooDeep(member);
  }
  rememberParse(std::move(text), doc);
  return doc;
}

// The size is checked before anything is read.
Result<std::string> readBoundedFile(const std::string& file, const std::string& member) {
  struct stat st {};
  // Only a regular file's st_size tells how much will be read. When stat fails nothing is reported
  // here: the open below decides, and its errno makes the message.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MAX_IMAGE_JSON_BYTES) {
    return tooLarge(member);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("Error: Unable to read " + file);
  // Catches what the first check could not, such as a pipe or a file that grew meanwhile. For an
  // empty file the insertion above fails and tellp() gives -1, which passes, so the empty text
  // goes on to the parser and is refused there.
  if (static_cast<int64_t>(ss.tellp()) > MAX_IMAGE_JSON_BYTES) return tooLarge(member);
  return ss.str();
}

Result<std::string> readBoundedMember(util::TarReader& reader, const util::TarHeader& h, const std::string& member) {
  // The size in the header is tested first, so an oversized member is refused without reading its
  // data; the length really read is tested afterwards. A read error is handed on unchanged.
  if (h.size > MAX_IMAGE_JSON_BYTES) return tooLarge(member);
  auto data = util::ReadMemberData(reader, h);
  if (data.ok() && static_cast<int64_t>(data->size()) > MAX_IMAGE_JSON_BYTES) return tooLarge(member);
  return data;
}

// The manifest's text: of the first entry whose name ends with "manifest.json", or of the
// directory's file.
Result<std::string> readManifestText(const std::string& path, bool archive) {
  if (!archive) return readBoundedFile(util::JoinPath(path, "manifest.json"), "manifest.json");
  auto p = util::GetFilePointerInTarball(path, "manifest.json");
  if (!p.ok()) return p.error();
  return readBoundedMember(*p->reader, p->header, "manifest.json");
}

bool readsAsArchive(const std::string& path, SavedImagePaths paths) {
  // Decided by the name alone. "a.tgz" is an archive under WithCompressed but a directory under
  // Plain.
  return path.ends_with(".tar") || (paths == SavedImagePaths::WithCompressed && util::IsGzipName(path));
}

// The content of the first entry whose whole name is file or ends with "/" and it.
Result<std::string> readNamedEntry(const std::string& archive, const std::string& file, SavedImagePaths paths) {
  // WithCompressed has to go round OpenSavedImage(), which refuses gzip names.
  auto r = paths == SavedImagePaths::WithCompressed ? util::TarReader::Open(archive) : OpenSavedImage(archive);
  if (!r.ok()) return r.error();
  util::TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return Error::New("Error: File " + file + " not found in the tarball");
    // The data must be read here, while the reader stands at this entry; the next call of Next()
    // would move past it.
    if (NamesEntry(h.name, file)) return readBoundedMember(**r, h, file);
  }
}

// "Config" read from a directory must stay inside it.
bool climbsOut(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t i = 0;
  // The loop runs up to and including the end, so the empty part after a trailing "/" is looked at
  // too; comparing from that position is still valid.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    // A whole part must be "..": in "a/../b" the second part spans i = 2 to j = 4 and is refused,
    // while "a..b" is one part of four characters and passes.
    if (name.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// A byte sink over an AtomicFile: Close() commits (renames onto the target).
class AtomicSink : public util::ByteSink {
 public:
  AtomicSink(std::unique_ptr<util::AtomicFile> f, bool* closing) : f_(std::move(f)), closing_(closing) {}
  Error Write(const void* data, size_t size) override { return f_->Write(data, size); }
  // The flag is raised before the commit, so that ImageRewrite::Commit() can tell a failed
  // replacement from a tar stream that failed before its sink was closed.
  Error Close() override {
    *closing_ = true;
    return f_->Commit();
  }
  std::string Sha256Hex() const override { return {}; }

 private:
  std::unique_ptr<util::AtomicFile> f_;
  // Points at ImageRewrite::closing_, so the sink must not outlive that object.
  bool* closing_;
};

}  // namespace

std::string& ManifestFileName() {
  static std::string name;
  return name;
}

std::string& CfgFileName() {
  static std::string name;
  return name;
}

bool NamesEntry(const std::string& name, const std::string& file) { return name == file || name.ends_with("/" + file); }

// "abc/layer.tar" gives "abc". Without a "/" find() gives npos, and substr() then returns the
// whole text.
std::string LayerIdOf(const std::string& layer) { return layer.substr(0, layer.find('/')); }

Result<json> GetManifestFile(const std::string& path, SavedImagePaths paths) {
  auto& log = logging::Log();
  // Set before the read, so the name stands even when the read fails.
  ManifestFileName() = "manifest.json";
  auto data = readManifestText(path, readsAsArchive(path, paths));
  if (!data.ok()) {
    log.Errorln("Error: Unable to get docker manifest file contents");
    return data.error();
  }
  auto parsed = parseImageJson(std::move(*data), "manifest.json");
  if (!parsed.ok()) {
    log.Errorln("Error: Unable to unmarshal json data in docker manifest file");
    return parsed.error();
  }
  const json& doc = *parsed;
  if (!doc.is_array()) {
    log.Errorln("Error: Unable to unmarshal json data in docker manifest file");
    return Error::New("json: cannot unmarshal " + std::string(doc.type_name()) + " into a list");
  }
  // Has to come before doc[0]: indexing a constant empty array is undefined.
  if (doc.empty()) {
    log.Errorln("Error: Docker manifest file is empty");
    return Error::New("Error: Unable to parse docker manifest file");
  }
  if (!doc[0].is_object()) {
    log.Errorln("Error Docker manifest file is not a JSON object");
    return Error::New("Error: Unable to parse docker manifest file");
  }
  return doc[0];
}

Result<json> GetCfgFile(const std::string& path, const json& manifest, SavedImagePaths paths) {
  auto& log = logging::Log();
  // Cleared first, so that an absent or non-text "Config" does not leave the name of an earlier
  // archive behind.
  CfgFileName().clear();
  auto it = manifest.find("Config");
  if (it == manifest.end()) {
    log.Errorln("Error: There is no config file in the docker image");
    return Error::New("No config file found in the docker image");
  }
  if (!it->is_string()) {
    log.Errorln("Error: docker config file name is not a string");
    return Error::New("Unexpected config file name type in docker image");
  }
  std::string name = it->get<std::string>();
  // Recorded before the checks below, so a name that is refused or not found still stays here.
  CfgFileName() = name;
  bool archive = readsAsArchive(path, paths);
  // An empty name would match every entry; one that climbs out of a directory reads elsewhere.
  if (name.empty() || (!archive && climbsOut(name))) {
    log.Errorln("Error: There is no config file in the docker image");
    return Error::New("No config file found in the docker image");
  }
  auto data = archive ? readNamedEntry(path, name, paths) : readBoundedFile(util::JoinPath(path, name), name);
  if (!data.ok()) return data.error();
  auto cfg = parseImageJson(std::move(*data), name);
  // A configuration that is just null counts as an empty object; a caller then misses "rootfs"
  // instead of meeting a type error here.
  if (cfg.ok() && cfg->is_null()) return json::object();
  if (cfg.ok() && !cfg->is_object()) {
    // Turned into an error of cfg, so that a wrong type shares the log line below with a failed
    // parse.
    cfg = Error::New("json: cannot unmarshal " + std::string(cfg->type_name()) + " into a map");
  }
  if (!cfg.ok()) {
    log.Errorln("Error: Unable to unmarshal config file json data");
    return cfg.error();
  }
  // Moves this call's own copy; the cached document is not touched.
  return std::move(*cfg);
}

Result<ManifestAndConfig> GetManifestAndConfigFiles(const std::string& path, SavedImagePaths paths) {
  auto& log = logging::Log();
  ManifestAndConfig out;
  auto m = GetManifestFile(path, paths);
  if (!m.ok()) {
    log.Errorln("Error: Unable to read docker manifest file");
    return m.error();
  }
  out.manifest = std::move(*m);
  // The manifest just read names the configuration, so the order is fixed. A failure in either
  // read returns no partial result and adds a general line after the reader's own.
  auto c = GetCfgFile(path, out.manifest, paths);
  if (!c.ok()) {
    log.Errorln("Error: Unable to read docker config file");
    return c.error();
  }
  out.config = std::move(*c);
  return out;
}

Result<json> GetDiffIds(const json& config) {
  auto& log = logging::Log();
  auto rootfs = config.find("rootfs");
  // A missing key is returned without a log line, here and for "diff_ids"; only a wrong type is
  // logged.
  if (rootfs == config.end()) return Error::New("Unable to find rootfs component in docker config file");
  if (!rootfs->is_object()) {
    log.Errorln("Error: Unable to get docker  Diff IDs from rootfs");
    return Error::New(ASSERT_MAP);
  }
  auto ids = rootfs->find("diff_ids");
  if (ids == rootfs->end()) return Error::New("Unable to find diff_id component in docker config file");
  if (!ids->is_array()) {
    log.Errorln("Error: Unable to read entries in docker Diff ID ds");
    return Error::New(ASSERT_LIST);
  }
  // A copy: changes to it reach the configuration only through SetDiffIds().
  return *ids;
}

// Unlike in GetDiffIds(), an absent "rootfs" and one of the wrong type give the same error.
// "diff_ids" is created when it is not there yet, and the new value's type is not checked, so the
// caller must pass a list.
Error SetDiffIds(json& config, const json& diffIds) {
  auto rootfs = config.find("rootfs");
  if (rootfs == config.end() || !rootfs->is_object()) {
    logging::Log().Errorln("Error: Unable to set docker Diff IDs in the config file");
    return Error::New(ASSERT_MAP);
  }
  (*rootfs)["diff_ids"] = diffIds;
  return {};
}

std::vector<std::string> ManifestRepoTags(const json& manifest) {
  std::vector<std::string> tags;
  auto it = manifest.find("RepoTags");
  if (it == manifest.end() || !it->is_array()) return tags;
  for (const auto& t : *it)
    if (t.is_string()) tags.push_back(t.get<std::string>());
  return tags;
}

std::string ManifestConfigName(const json& manifest) {
  auto it = manifest.find("Config");
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::vector<std::string>> ManifestLayers(const json& manifest) {
  auto it = manifest.find("Layers");
  if (it == manifest.end() || !it->is_array()) return Error::New(ASSERT_LIST);
  std::vector<std::string> layers;
  for (const auto& l : *it) {
    // One bad element fails the whole view: leaving it out would shift the later layers against
    // "diff_ids", which has the same order.
    if (!l.is_string()) return Error::New("Error: a layer of the docker manifest file is not a string");
    layers.push_back(l.get<std::string>());
  }
  return layers;
}

Error CheckImageJsonSize(int64_t size, const std::string& member) {
  // Exactly 16777216 bytes still pass; one more is refused.
  return size > MAX_IMAGE_JSON_BYTES ? tooLarge(member) : Error();
}

Error CheckImageJsonDepth(const json& value, const std::string& member) {
  return util::JsonNestsDeeperThan(value, MAX_IMAGE_JSON_DEPTH) ? nestsTooDeep(member) : Error();
}

Error CheckSavedImageLayout(const json& manifest) {
  // One name under "blobs/" is enough. The test is on the start of the text, so "x/blobs/y" does
  // not count, and an absent "Config" gives "", which does not match.
  bool blobs = startsWith(ManifestConfigName(manifest), "blobs/");
  auto layers = manifest.find("Layers");
  if (layers != manifest.end() && layers->is_array()) {
    for (const auto& l : *layers)
      if (l.is_string() && startsWith(l.get<std::string>(), "blobs/")) blobs = true;
  }
  if (!blobs) return {};
  logging::Log().Errorln("Error: This docker image archive layout (blobs/) is not supported");
  return Error::New("Unsupported docker image archive layout: \"Config\" or \"Layers\" under blobs/");
}

Error CheckSavedImageLayoutOf(const std::string& path) {
  // Takes paths as SavedImagePaths::Plain does: "a.tar.gz" is looked up as a directory, and when
  // no manifest is found there the check passes.
  auto data = readManifestText(path, path.ends_with(".tar"));
  if (!data.ok()) return {};
  // The parse is remembered, so a later GetManifestFile() on the same bytes does not parse again.
  auto doc = parseImageJson(std::move(*data), "manifest.json");
  if (!doc.ok() || !doc->is_array() || doc->empty() || !(*doc)[0].is_object()) return {};
  return CheckSavedImageLayout((*doc)[0]);
}

Result<std::unique_ptr<util::TarReader>> OpenSavedImage(const std::string& archive) {
  if (util::IsGzipName(archive)) {
    return Error::New("Error: compressed docker image archives are not supported, " + archive);
  }
  return util::TarReader::Open(archive);
}

struct ImageRewrite::Cleanup {
  // The path is captured by value, as the exit clean-up may run the function later. The result of
  // unlink is ignored, so a file already gone does no harm.
  explicit Cleanup(const std::string& path) : guard([path] { ::unlink(path.c_str()); }) {}
  logging::ScopedCleanup guard;
};

Result<std::unique_ptr<ImageRewrite>> ImageRewrite::Begin(const std::string& archive, BeginStep* failed) {
  std::unique_ptr<ImageRewrite> rw(new ImageRewrite());
  rw->archive_ = archive;
  // Set before each step, so that an error return leaves the name of the step that failed. After
  // success it holds Create and means nothing.
  if (failed) *failed = BeginStep::Open;
  auto reader = OpenSavedImage(archive);
  if (!reader.ok()) return reader.error();
  rw->reader_ = std::move(*reader);
  if (failed) *failed = BeginStep::Create;
  auto file = util::AtomicFile::Create(archive, 0666);
  if (!file.ok()) return file.error();
  // Read before the file is moved into the sink below. From the next line on, an early return
  // destroys rw, and that removes the temporary file.
  rw->temp_ = (*file)->tempPath();
  rw->cleanup_ = std::make_unique<Cleanup>(rw->temp_);
  // The address of closing_ stays good because rw lives on the heap and cannot be copied.
  auto writer = util::TarWriter::Create(std::make_unique<AtomicSink>(std::move(*file), &rw->closing_));
  if (!writer.ok()) return writer.error();
  rw->writer_ = std::move(*writer);
  return rw;
}

// Members go in reverse order of declaration, which would run cleanup_ before writer_ is gone; the
// explicit resets turn that round.
ImageRewrite::~ImageRewrite() {
  // The writer (and with it the unfinished file) goes first; the clean-up then finds nothing.
  writer_.reset();
  reader_.reset();
}

Error ImageRewrite::Commit(CommitStep* failed) {
  if (Error e = writer_->Close()) {
    // closing_ is true only once the writer has reached the sink's Close(), where the rename
    // happens.
    if (failed) *failed = closing_ ? CommitStep::Replace : CommitStep::Flush;
    return e;
  }
  // After the rename there is no temporary file left to remove. On an error the guard stays armed,
  // and the destructor deletes the unfinished file.
  cleanup_->guard.dismiss();
  return {};
}

}  // namespace zarn::docker

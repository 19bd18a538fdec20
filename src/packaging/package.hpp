#pragma once
// The package builder: a project directory in, one application package (tar, optionally gzip)
// out. It stages the project in a private temporary folder, lifts the package-level files to
// the package root, installs Python dependencies, packs the application files into
// "artifacts.tar.gz" with "artifacts.mf" (or leaves them loose), adds ".package.metadata",
// writes "package.mf", signs it into "package.cert" and archives the root.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::packaging {

// The package-level file names, in the order they are lifted.
const std::vector<std::string>& ZarnFiles();
// Copies the entry rel of the project folder (a package-root file, or the .metadata folder with
// its files) to the new path to, as the package root takes it from the project: files and
// folders as they are, a link followed beneath the project to a regular file. A link that leads
// elsewhere (outside, through another link, to a folder) is a LinkedFileRefused that names it,
// before what it leads to is read.
util::Error CopyRootEntryFromProject(const std::string& project, const std::string& rel, const std::string& to);
inline const char* DEFAULT_PACKAGE_NAME = "package";
// The package's file name: the stem (DEFAULT_PACKAGE_NAME when empty) with ".tar.gz" or ".tar" added
// unless it already ends so.
std::string PackageFileName(const std::string& pkgName, bool targz);

// The check of a package's name (the "name" option) that the packaging commands share: empty,
// or one plain file name in the project, without "/" and not "." or "..". Returns the refusal.
util::Error CheckPackageName(const std::string& pkgName);

// True when the package file outName, written into projectDir, would take the place of the file
// input: the same file (device and inode, whatever the paths say) or, where either is not there
// yet, the same path. The packaging commands refuse such a name before they write anything.
bool PackageWouldReplace(const std::string& projectDir, const std::string& outName, const std::string& input);

// Fresh default exclusion lists of the packaging commands.
std::vector<std::string> DefaultExcludeFiles();
std::vector<std::string> DefaultExcludeDirs();

struct GenerateArgs {
  std::string sourceFolder;  // the project; the package is written into it
  // Empty: the builder stages the project itself. Set (virtual-machine packager): the caller
  // filled tmpDir/artifacts and changed into it; the builder neither validates nor copies.
  std::string tmpDir;
  std::vector<std::string> includeFileList;  // only these paths enter the inner archive
  std::vector<std::string> excludeFileList;
  std::vector<std::string> excludeDirList;  // prefixes
  bool targz = false;
  bool skipValidation = false;
  std::string rsakey;  // with cert: sign
  std::string cert;
  std::string pkgName;             // empty: DEFAULT_PACKAGE_NAME
  bool defFileInfoHeader = false;  // inner entries without times, owners or names
  bool skipMetadata = false;
  bool includeCertFile = false;           // carry a staged "package.cert", unlisted in "package.mf"
  bool skipArtifactsCompression = false;  // no inner archive ("vm" apps too)
  // Stage by hard links (copying across file systems) instead of copies; the project's files
  // are never moved, renamed or changed. The outer archive is written by the system tar.
  bool noCopy = false;
  // The command's descriptor, when an earlier step loaded it; null: the builder reads the
  // staged "package.yaml" (for the "vm" rule only).
  std::shared_ptr<PackageDescriptor> descriptor;
  // Non-empty: the package's "package.yaml" holds this text instead of the project's file, which
  // stays as it is (a descriptor the command completed without rewriting the user's file).
  std::string descriptorText;
};

// Builds the package and returns its path (absolute sourceFolder joined with PackageFileName).
// Failures are reported as one report element and a logging::Refused error (its line printed,
// exit status 1); when the logging level suppresses that line, the step's own error is returned
// instead. The staging folder is removed and the working directory restored on every return.
util::Result<std::string> GenerateZarnPackage(GenerateArgs args);

// Checks that the project has a descriptor and, unless skipValidation, that "package.yaml"
// passes its schema. A missing descriptor is a logging::Refused error.
util::Error ValidateDirectory(const std::string& sourceFolder, bool skipValidation);

// Loads src's "package.yaml" as ParseYaml reads it (a descriptor that does not parse comes with
// its error). A cartridge gives nullopt; no descriptor at all gives "Failed to find package
// descriptor file". A link that leads to no regular file inside src is a logging::Refused
// naming it, made before anything is read (ReadRootFile); a descriptor that is not a
// regular file or cannot be read gives a logging::Unexpected error (printed as check prints it).
util::Result<std::optional<ParsedDescriptor>> GetPackageDescriptor(const std::string& src);

// Installs the dependencies of a Python project ("requirements.txt") with pip into
// sourceFolder/modules. A failure is only a debug line.
void HandleAppTypes(const std::string& sourceFolder);

// Names the tool gives its own temporary outputs: ".<name>.tmp-XXXXXX" files of the atomic
// writer and ".zarn-extract-XXXXXX" extraction folders. A run that was killed can leave them in
// a project; they are never packaged.
bool IsOwnTemporaryName(const std::string& baseName);

}  // namespace zarn::packaging

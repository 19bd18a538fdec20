#pragma once
// Flat root-file-system images: the file system of a Docker image (exported through the daemon,
// or an export archive the user gave) unpacked with its owners, modes and set-id bits, cleaned of
// the platform's emulation files, and turned into an ext2, ext3 or ext4 image (du, dd, mkfs, and
// mount, cp, umount when mkfs cannot fill an image from a folder) or an ISO 9660 image (mkisofs).
// Every program runs from PATH through util::RunProcess. All work happens in the current
// directory; failures are reported as structured errors (logging::printError) and returned.
#include <string>

#include "util/error.hpp"

namespace zarn::docker {

class DockerClient;

// Builds rootfsFile (relative to the current directory; an existing file is replaced) of the flat
// type `type` ("ext2", "ext3", "ext4" or "iso") from the image named source, exported through a
// container of a new name; or, when exportArchive is set, from the export archive named source in
// the current directory, which is left in place and needs no client. headroom is in MiB (0 or
// less: 10 % for ext2, 20 % for ext4, none for ext3). On every return the container, "rootfs.tar",
// the unpacked tree, the image under construction and the mount point are gone.
util::Error GetFlatRootfs(const DockerClient* cli, const std::string& source, const std::string& type,
                          const std::string& rootfsFile, double headroom, bool exportArchive);

// Checks that the programs of the type are installed; for an ext type, whether mkfs can fill a
// new file system from a folder (the populate option, "-d"). Other types: false, no error.
util::Result<bool> CheckForDependencies(const std::string& type);

// "Require root privileges to run this command." unless the effective user is root.
util::Error CheckForSudoPerms();

// Unpacks the archive (relative to the current directory) into "tmp-<time>" there, removes the
// emulation files and builds the image at rootfsFile. The unpacked tree is removed on return.
util::Error GenerateFlatRootfs(const std::string& archive, const std::string& type, const std::string& rootfsFile,
                               double headroom, bool dOption);

// When dir holds ".zarn": removes it and points "bin/sh" at the first of "/bin/busybox.nosuid",
// "/bin/dash", "/bin/tcsh" that the tree holds. Every path is resolved inside dir, links
// included (an absolute target counts from dir), so nothing outside dir is looked at or changed.
// Failures are logged; the first one is returned.
util::Error RemoveZarnEmulationFiles(const std::string& dir);

// Sizes, creates and fills an ext image of dir and moves it onto rootfsPath. The size holds the
// tree as the file system stores it (whole blocks, block maps, one inode each), the file system's
// own metadata and journal, and the headroom free on top. Without dOption the image is
// loop-mounted at "rootfs-<time>" in the current directory (root only) and unmounted on every way
// out. A failing mkfs's error carries its standard error.
util::Error CreateExtFileSystemImage(const std::string& dir, const std::string& type, const std::string& rootfsPath,
                                     double headroom, bool dOption);

// mkisofs writes the ISO image of dir straight to rootfsPath; headroom is not used.
util::Error CreateIsoFileSystemImage(const std::string& dir, const std::string& type, const std::string& rootfsPath,
                                     double headroom);

// Apparent size in bytes of path and everything below it, as du -sb counts it.
util::Result<double> GetFileBlockSize(const std::string& path);

}  // namespace zarn::docker

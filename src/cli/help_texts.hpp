#pragma once
// The long help texts shown under "DESCRIPTION:" in a command's own help. Constant-initialised,
// so they are ready before any start-up step or tree construction reads them.
#include <string_view>

namespace zarn::cli {

extern const std::string_view ActivationHelp;            // application/service activate
extern const std::string_view NetworkCreationHelp;       // platform network bridge create
extern const std::string_view EditNetworkHelp;           // platform network bridge edit
extern const std::string_view InstallHelp;               // application/service install
extern const std::string_view StartHelp;                 // application/service start
extern const std::string_view VMParseHelp;               // vm parse
extern const std::string_view VMPackageHelp;             // vm package
extern const std::string_view DockerPackageHelp;         // docker package
extern const std::string_view RunHelp;                   // application/service run
extern const std::string_view LayerDeleteHelp;           // layer delete
extern const std::string_view CertificateGetHelp;        // platform certificate get
extern const std::string_view CertificateSetHelp;        // platform certificate set
extern const std::string_view DockerRumtimeOptionsHelp;  // platform docker-opts

}  // namespace zarn::cli

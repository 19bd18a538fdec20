#pragma once
// The rows of the platform subsystem's groups, joined by platform::Handlers().
#include <string>

#include "dispatch/command_map.hpp"
#include "dispatch/context.hpp"

namespace zarn::platform::cmd {

dispatch::HandlerTable GatewayRows();
dispatch::HandlerTable ProvisioningRows();
dispatch::HandlerTable TopicRows();
// Capability, health and system information.
dispatch::HandlerTable SystemRows();
// Events, error records and their statistics.
dispatch::HandlerTable RecordRows();
// Platform log files and the Velk module log levels.
dispatch::HandlerTable PlatformLogRows();
// Velk metrics and the platform diagnostics.
dispatch::HandlerTable DiagnosticRows();
// The platform's core files and tech-support snapshots.
dispatch::HandlerTable SnapshotRows();
// Certificates, the signed-package policy and trust anchor, and the file copy.
dispatch::HandlerTable CertificateRows();
dispatch::HandlerTable SigningRows();
dispatch::HandlerTable FileCopyRows();
dispatch::HandlerTable NetworkRows();
dispatch::HandlerTable DeviceRows();
dispatch::HandlerTable DockerOptionRows();
// The autoconfigcli group and the platform reset.
dispatch::HandlerTable AutoconfigRows();

}  // namespace zarn::platform::cmd

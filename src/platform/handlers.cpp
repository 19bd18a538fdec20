/*
 * Joins the rows of the platform command groups into one handler table and registers the gateway
 * set-up function with the dispatcher.
 */
#include "platform/handlers.hpp"

#include "platform/cmd/tables.hpp"
#include "platform/gateway/setup.hpp"

namespace zarn::platform {

const dispatch::HandlerTable& Handlers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; rows keep the order of their groups.
  static const dispatch::HandlerTable table = [] {
    dispatch::HandlerTable all;
    for (auto rows : {cmd::GatewayRows(), cmd::ProvisioningRows(), cmd::TopicRows(), cmd::SystemRows(),
                      cmd::RecordRows(), cmd::PlatformLogRows(), cmd::DiagnosticRows(), cmd::SnapshotRows(),
                      cmd::CertificateRows(), cmd::SigningRows(), cmd::FileCopyRows(), cmd::NetworkRows(),
                      cmd::DeviceRows(), cmd::DockerOptionRows(), cmd::AutoconfigRows()})
      all.insert(all.end(), rows.begin(), rows.end());
    return all;
  }();
  return table;
}

void InstallGatewaySetUp() { dispatch::SetGatewaySetUp(gateway::SetUpGateway); }

}  // namespace zarn::platform

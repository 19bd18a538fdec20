/*
 * Joins the rows of the device command groups and of the portal into one table, built on the first
 * call and then shared by later ones. Row marks the rows made with it as needing the API prefix.
 */
#include "device/handlers.hpp"

#include "device/cmd/tables.hpp"
#include "device/portal/cmd/vundportal.hpp"

namespace zarn::device {

namespace cmd {

dispatch::HandlerRow Row(std::string key, dispatch::Handler handler) {
  return {std::move(key), std::move(handler), dispatch::Needs::ApiPrefix};
}

}  // namespace cmd

const dispatch::HandlerTable& Handlers() {
  static const dispatch::HandlerTable table = [] {
    dispatch::HandlerTable all;
    for (auto rows : {cmd::AppServiceRows(), cmd::InstallRows(), cmd::CartridgeRows(), cmd::LayerRows(), cmd::LogRows(),
                      cmd::ConfigRows(), cmd::DataRows(), cmd::CoreRows(), cmd::ConsoleRows(), cmd::RunRows(),
                      portal::VundportalRows()}) {
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }();
  return table;
}

}  // namespace zarn::device

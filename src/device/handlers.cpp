#include "device/handlers.hpp"

#include "device/portal/cmd/vundportal.hpp"

namespace zarn::device {

const dispatch::HandlerTable& Handlers() {
  static const dispatch::HandlerTable table = [] {
    dispatch::HandlerTable all;
    for (auto rows : {portal::VundportalRows()}) {
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }();
  return table;
}

}  // namespace zarn::device

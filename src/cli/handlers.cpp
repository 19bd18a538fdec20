#include "cli/handlers.hpp"

#include "cli/guide/guide_server.hpp"

namespace zarn::cli {

const dispatch::HandlerTable& FrontEndHandlers() {
  static const dispatch::HandlerTable table = {
      {"showguide", DocServe, dispatch::Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::cli

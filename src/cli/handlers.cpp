/*
 * Routes the showguide key to DocServe through a table built on the first call and shared
 * afterwards.
 */
#include "cli/handlers.hpp"

#include "cli/guide/guide_server.hpp"
#include "dispatch/keys.hpp"

namespace zarn::cli {

const dispatch::HandlerTable& FrontEndHandlers() {
  static const dispatch::HandlerTable table = {
      {dispatch::keys::SHOWGUIDE, DocServe, dispatch::Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::cli

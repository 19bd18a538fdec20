#include "docker/handlers.hpp"

#include "dispatch/keys.hpp"
#include "docker/docker_package.hpp"
#include "docker/docker_sign.hpp"

namespace zarn::docker {

const dispatch::HandlerTable& Handlers() {
  using dispatch::Needs;
  static const dispatch::HandlerTable table = {
      {dispatch::keys::DOCKER_PACKAGE, DockerPackage, Needs::NoDevice},
      {dispatch::keys::DOCKER_SIGN, SignDockerImage, Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::docker

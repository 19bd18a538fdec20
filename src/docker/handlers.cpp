#include "docker/handlers.hpp"

#include "docker/docker_package.hpp"
#include "docker/docker_sign.hpp"

namespace zarn::docker {

const dispatch::HandlerTable& Handlers() {
  using dispatch::Needs;
  static const dispatch::HandlerTable table = {
      {"docker-package", DockerPackage, Needs::NoDevice},
      {"docker-sign", SignDockerImage, Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::docker

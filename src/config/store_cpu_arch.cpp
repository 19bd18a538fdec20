// Kept apart from the other accessors: a static-library link pulls this object (and with it
// the device query, which lives with the network code) only into programs that store it.
#include "config/config_manager.hpp"

namespace zarn::config {

void ConfigManager::StoreCpuArchitecture() {
  std::string arch = GetCpuArchitectureFromVelk();
  activeProfileForWrite().cpu_architecture = arch;
  Save();
}

}  // namespace zarn::config

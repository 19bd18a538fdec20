#include "config/config_manager.hpp"

namespace zarn::config {

// Writes to the active profile and returns Save's error, if any.
util::Error ConfigManager::StoreCpuArchitecture(const std::string& arch) {
  activeProfileForWrite().cpu_architecture = arch;
  return Save();
}

}  // namespace zarn::config

#include "config/config_manager.hpp"

namespace zarn::config {

void ConfigManager::StoreCpuArchitecture(const std::string& arch) {
  activeProfileForWrite().cpu_architecture = arch;
  Save();
}

}  // namespace zarn::config

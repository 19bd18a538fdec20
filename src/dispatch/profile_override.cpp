#include "dispatch/profile_override.hpp"

#include <optional>

#include "config/config_manager.hpp"
#include "logging/logger.hpp"

namespace zarn::dispatch {

ProfileOverride::ProfileOverride(config::ConfigManager& cfg, std::string name, Say say)
    : cfg_(cfg), name_(std::move(name)), previous_(cfg.GetCurrentProfileName()), say_(say) {
  if (name_.empty() || !cfg_.Data().profiles.count(name_)) return;
  cfg_.SetActiveOverride(previous_);
  if (say_ == Say::Activation) {
    cfg_.ActivateProfile(name_);
  } else {
    cfg_.Data().global.active = name_;
  }
  switched_ = true;
}

ProfileOverride::~ProfileOverride() { GiveBack(true); }

void ProfileOverride::GiveBack(bool quietly) {
  if (givenBack_) return;
  givenBack_ = true;
  if (!quietly && say_ == Say::Activation && !name_.empty()) {
    // Also for a name that borrowed nothing: the command line asked for a profile. The line is
    // logged, so that in non-interactive mode it joins the command's report.
    if (cfg_.Data().profiles.count(previous_)) {
      logging::Log().writeln({util::Value("Activating Profile "), util::Value(previous_)});
      cfg_.Data().global.active = previous_;
    } else {
      cfg_.ActivateProfile(previous_);  // says that it is not found
    }
    cfg_.SetActiveOverride(std::nullopt);
    return;
  }
  if (!switched_) return;
  cfg_.Data().global.active = previous_;
  cfg_.SetActiveOverride(std::nullopt);
}

}  // namespace zarn::dispatch

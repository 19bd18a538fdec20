#pragma once
// The global flag "profile": a profile borrowed for one command and given back after it.
#include <string>

namespace zarn::config {
class ConfigManager;
}

namespace zarn::dispatch {

// While it lives, the named profile is the active one in memory and every save keeps the file's
// active profile (the one active before). An empty name, or one that the file has no profile
// of, borrows nothing. The destructor gives the profile back silently when GiveBack did not.
class ProfileOverride {
 public:
  enum class Say {
    Nothing,     // the switch and the give-back print nothing
    Activation,  // as the profile commands do: "Activating Profile <name>"
  };
  ProfileOverride(config::ConfigManager& cfg, std::string name, Say say);
  ~ProfileOverride();
  ProfileOverride(const ProfileOverride&) = delete;
  ProfileOverride& operator=(const ProfileOverride&) = delete;

  // Makes the previous profile the active one again, with the line of the Say given to the
  // constructor; under Say::Activation the line comes whenever a name was given, borrowed or not,
  // through the logger (in non-interactive mode, a message of the report).
  // `quietly` gives it back without any line (a command that ended early). Once only.
  void GiveBack(bool quietly = false);

 private:
  config::ConfigManager& cfg_;
  std::string name_;
  std::string previous_;
  Say say_;
  bool switched_ = false;
  bool givenBack_ = false;
};

}  // namespace zarn::dispatch

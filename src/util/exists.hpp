#pragma once
#include <string>

namespace zarn::util {

// False only when the path (followed through symbolic links) does not exist; any other
// failure to look, such as a folder without search permission, counts as existing.
bool Exists(const std::string& path);

}  // namespace zarn::util

// The user's configuration directory: $XDG_CONFIG_HOME when set, else $HOME/.config.
#pragma once

#include <string>

#include "base/result.h"

namespace tw::cli {

Result<std::string> UserConfigDir();

}  // namespace tw::cli

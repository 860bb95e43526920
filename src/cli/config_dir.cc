/*
 * Resolves the user's configuration directory from the environment, preferring an absolute
 * $XDG_CONFIG_HOME and falling back to $HOME/.config.
 */
#include "cli/config_dir.h"

#include <cstdlib>

namespace tw::cli {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace tw::cli

// The in-app MCP endpoint's private directory "mcp-http": its settings ("settings.json") and
// its bearer token ("bearer.token"). The directory must be the user's alone (a real directory
// of mode 0700) and both files private regular files; the token is created once and never
// repaired or replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw::app {

inline constexpr int64_t kDefaultMCPPort = 8765;
inline constexpr size_t kMCPSettingsLimit = 4096;
inline constexpr size_t kMCPTokenLimit = 128;
inline constexpr char kMCPDirName[] = "mcp-http";
inline constexpr char kMCPSettingsName[] = "settings.json";
inline constexpr char kMCPTokenName[] = "bearer.token";

// The settings file: {"version":1,"enabled":...,"port":...} and a newline.
struct mcpSettingsFile {
  bool enabled = false;
  int64_t port = kDefaultMCPPort;
};

// "mcp-http" inside the configuration base directory (used while the saved connections have
// not told where they live).
std::string mcpConfigPath();

// Checks the directory without following a final symbolic link, creating it (and its parents,
// mode 0700) first when asked and absent.
Status mcpPrivateDirectory(const std::string& path, bool create);

// Reads a private file of at most limit bytes. When the file does not exist the error is the
// system's and *missing (when given) is set, so absence stays recognisable.
Result<std::string> mcpReadPrivate(const std::string& path, size_t limit, bool* missing = nullptr);

// The settings in dir: defaults without error when the directory or the file is absent; on
// any other failure the error, with out holding the defaults.
Status loadMCPConfig(const std::string& dir, mcpSettingsFile& out);

// Writes the settings by atomic save, creating the directory; an existing settings file must
// pass the private-file checks first.
Status persistMCPConfig(const std::string& dir, bool enabled, int64_t port);

// The bearer token in dir, created (32 random bytes, unpadded base64url) when absent.
Result<std::string> loadMCPToken(const std::string& dir);

// The file text persistMCPConfig writes.
std::string encodeMCPSettings(bool enabled, int64_t port);
// Strict decoding of a settings file's bytes.
Result<mcpSettingsFile> decodeMCPSettings(std::string_view bytes);

}  // namespace tw::app

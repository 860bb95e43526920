// The saved connections: every session's configuration in "connections.json" under the
// configuration base directory, recreated as disconnected sessions at the next start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/config.h"

namespace tw::core {
class Manager;
}

namespace tw::app {

inline constexpr size_t kMaxProfilesBytes = 1048576;
inline constexpr size_t kMaxProfiles = 200;
inline constexpr size_t kMaxProfileFieldBytes = 4096;

// The file record: {"version": 1, "connections": [Config...]}.
struct ProfileFile {
  int64_t Version = 0;
  std::vector<core::Config> Connections;
};

constexpr auto JsonFields(const ProfileFile*) {
  return std::make_tuple(Field("version", &ProfileFile::Version),
                         Field("connections", &ProfileFile::Connections));
}

// Validates a whole file (unknown keys are refused) and returns its connections. The same
// check runs on what is about to be saved, so nothing that could not be loaded is written.
Result<std::vector<core::Config>> decodeProfiles(std::string_view bytes);

// The file text for the configurations (indented by two spaces, with the trailing newline).
std::string encodeProfiles(const std::vector<core::Config>& connections);

// Where the file lives: <configuration base>/connections.json. Fails only when no
// configuration directory can be found (neither BRELMONT_CONFIG_DIR, XDG_CONFIG_HOME nor HOME).
Result<std::string> profilesLocation();

// The saved-connections state of the running program. The in-memory sessions are the truth;
// the file follows them after each change unless loading it failed at start, in which case
// the file is left untouched for the rest of the run.
class Profiles {
 public:
  explicit Profiles(core::Manager& manager) : manager_(manager) {}

  // Reads the file once and recreates its sessions in file order. Later calls do nothing.
  void load();
  // Writes every current session's configuration; does nothing before load or while blocked.
  // Failures are kept for StorageError, never returned.
  void persist();
  // The text for the user, empty when all is well.
  std::string StorageError() const;
  // The file's path, empty until load has found it.
  std::string Path() const;
  // Whether changes reach the file: not while blocked (the message says why), yes once
  // loaded, and not before loading (the selection then stays in memory).
  bool Persisted(std::string* message) const;

 private:
  void blockLocked(std::string message);

  core::Manager& manager_;
  mutable std::mutex mu_;  // profilesMu: load, save and the queries
  std::string path_;
  bool loaded_ = false;
  bool blocked_ = false;
  std::string error_;
};

}  // namespace tw::app

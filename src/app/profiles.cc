/*
 * Loads and saves the saved-connections file. decodeProfiles parses one JSON document strictly,
 * refusing unknown keys at the top level and in each connection, then checks each entry.
 * encodeProfiles writes the version-1 record, and Profiles ties both to the session manager under
 * one mutex. load runs once and recreates sessions from the file; persist then rewrites the file
 * from the manager's snapshot after each change. A failed load blocks every later persist for the
 * run, so a damaged file is never overwritten, and the reason is kept for StorageError and
 * Persisted.
 */
#include "app/profiles.h"

#include <algorithm>
#include <boost/json/parser.hpp>
#include <cstdlib>

#include "app/app.h"
#include "base/files.h"
#include "core/manager.h"
#include "protocol/json_tree.h"

namespace tw::app {
namespace {

// Appended after the reason in every load failure reported by Profiles::load.
constexpr char kLoadMessage[] =
    ". Existing file preserved; changes remain in memory until the file is repaired and the app "
    "restarted.";

// True when key equals one of the keys listed by T's JsonFields. The null pointer only selects the
// JsonFields overload for T, and the fold expression compares key against each field in turn.
template <class T>
bool IsDeclaredKey(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); },
                    JsonFields(static_cast<const T*>(nullptr)));
}

// Refuses keys the record does not declare, then decodes it.
template <class T>
Status ReadStrictRecord(const boost::json::value& j, T& out, const std::string& path) {
  // Only objects are checked for extra keys; any other value is left to ReadJson to accept or
  // refuse.
  if (const boost::json::object* o = j.if_object()) {
    for (const auto& kv : *o) {
      if (!IsDeclaredKey<T>(kv.key())) {
        // The path prefixes the message, e.g. "connections.3: unknown key ...". The top level
        // passes an empty path and so gets no prefix.
        std::string where = path.empty() ? std::string() : path + ": ";
        return Error(where + "unknown key " + protocol::QuoteKey(kv.key()));
      }
    }
  }
  return ReadJson(j, out, path);
}

Status ReadProfileFile(const boost::json::value& j, ProfileFile& out) {
  // Reset first so that a failed decode never leaves fields from an earlier use of out.
  out = ProfileFile{};
  if (!j.is_object()) return ReadJson(j, out);  // null gives the empty record; the rest fail
  if (Status st = ReadStrictRecord(j, out, ""); !st.ok()) return st;
  // The top-level pass checked only the record's own keys. Each connection is checked again here,
  // so an unknown key inside an entry is refused with its index in the path.
  const boost::json::value* list = j.get_object().if_contains("connections");
  if (list == nullptr || !list->is_array()) return {};
  const boost::json::array& a = list->get_array();
  for (size_t i = 0; i < a.size(); ++i) {
    if (Status st = ReadStrictRecord(a[i], out.Connections[i], "connections." + std::to_string(i));
        !st.ok())
      return st;
  }
  return {};
}

// Exactly 64 characters of 0-9 and a-f; uppercase hex is refused.
bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status CheckEntry(const core::Config& c) {
  // The two protocol fields go together: both empty, or both 64-character lowercase hex. One set
  // and the other empty is refused.
  bool none = c.ProtocolCandidateID.empty() && c.ProtocolReviewedHash.empty();
  if (!none && !(IsLowerHex64(c.ProtocolCandidateID) && IsLowerHex64(c.ProtocolReviewedHash)))
    return Error(
        "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
        "empty");
  // Only these connection kinds may be restored from the file.
  if (c.Kind != "serial" && c.Kind != "ble" && c.Kind != "loopback" && c.Kind != "sim-at" &&
      c.Kind != "sim-binary")
    return Error("unsupported saved connection kind " + protocol::QuoteKey(c.Kind));
  // Each listed text field is limited to kMaxProfileFieldBytes bytes (4096).
  for (const std::string* f :
       {&c.Name, &c.Port, &c.BLEAddress, &c.ServiceUUID, &c.WriteUUID, &c.NotifyUUID})
    if (f->size() > kMaxProfileFieldBytes) return Error("saved connection field too long");
  return {};
}

}  // namespace

Result<std::vector<core::Config>> decodeProfiles(std::string_view bytes) {
  // Checked before parsing, so an oversized input costs no parse work.
  if (bytes.size() > kMaxProfilesBytes) return Error("connection settings exceed 1 MiB");

  boost::json::parser parser;
  boost::system::error_code ec;
  // write_some parses one JSON value and returns how many bytes it consumed, leaving anything
  // after it for the trailing-data check below.
  size_t used = parser.write_some(bytes.data(), bytes.size(), ec);
  if (ec) return Error("invalid connection settings: " + ec.message());
  ProfileFile file;
  if (Status st = ReadProfileFile(parser.release(), file); !st.ok())
    return Wrap("invalid connection settings", st.error());

  // Only whitespace may follow the value; for example, two concatenated objects are refused here.
  for (char c : bytes.substr(used))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return Error("trailing connection settings data");
  // The structure is checked first, then each entry; the first failing entry's error is returned
  // without a prefix.
  if (file.Version != 1 || file.Connections.size() > kMaxProfiles)
    return Error("expected settings version 1 and at most 200 connections");
  for (const core::Config& c : file.Connections)
    if (Status st = CheckEntry(c); !st.ok()) return st.error();
  return std::move(file.Connections);
}

std::string encodeProfiles(const std::vector<core::Config>& connections) {
  // Always written as version 1, the only version decodeProfiles accepts.
  ProfileFile file{1, connections};
  return ToJson(file, 2) + "\n";
}

Result<std::string> profilesLocation() {
  const char* env = std::getenv("BRELMONT_CONFIG_DIR");
  bool has_env = env && *env;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Fails only when all three variables are unset or empty; otherwise the directory itself comes
  // from ConfigBaseDir.
  if (!has_env && !(xdg && *xdg) && !(home && *home))
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return ConfigBaseDir() + "/connections.json";
}

// The caller holds mu_. Once blocked, persist returns early for the rest of the run and Persisted
// reports this message.
void Profiles::blockLocked(std::string message) {
  blocked_ = true;
  error_ = std::move(message);
}

void Profiles::load() {
  std::lock_guard lock(mu_);
  // loaded_ is set before any step can fail, so a failed load is never retried by a later call.
  if (loaded_) return;
  loaded_ = true;
  Result<std::string> where = profilesLocation();
  if (!where.ok()) return blockLocked("Connection settings: " + where.message());
  path_ = *where;
  auto fail = [&](const std::string& why) {
    blockLocked("Connection settings could not be loaded (" + path_ + "): " + why + kLoadMessage);
  };

  bool missing = false;
  // Reads up to one byte past the limit, so an oversized file still reaches decodeProfiles and is
  // refused with its size message rather than being cut short.
  Result<std::string> read = ReadFileLimited(path_, kMaxProfilesBytes + 1, &missing);
  // A missing file is not an error: there is nothing to restore, and persist may create the file
  // later.
  if (missing) return;  // a first start
  if (!read.ok()) return fail(read.message());
  Result<std::vector<core::Config>> configs = decodeProfiles(*read);
  if (!configs.ok()) return fail(configs.message());
  // Sessions are created in file order. If one fails, those already created stay and the run is
  // blocked, so the partial set is never saved over the file.
  for (const core::Config& c : *configs) {
    Result<std::string> id = manager_.CreateSession(c);
    if (!id.ok()) return fail(id.message());
  }
}

void Profiles::persist() {
  std::lock_guard lock(mu_);
  if (!loaded_ || blocked_) return;
  core::Snapshot snap = manager_.Snapshot();
  // Creation order (session-2 before session-10), so that restoring, which numbers the
  // sessions in file order, gives back the same order at every start.
  std::stable_sort(snap.Sessions.begin(), snap.Sessions.end(), [](const auto& a, const auto& b) {
    // Shorter IDs sort first, then by text: "session-9" (9 chars) comes before "session-10" (10
    // chars), where plain string order would put "session-10" first.
    return a.ID.size() != b.ID.size() ? a.ID.size() < b.ID.size() : a.ID < b.ID;
  });
  std::vector<core::Config> configs;
  configs.reserve(snap.Sessions.size());
  for (auto& s : snap.Sessions) configs.push_back(std::move(s.Config));
  // Releases the rest of the snapshot before encoding.
  snap = {};

  std::string text = encodeProfiles(configs);
  // Round trip: the text is decoded again before saving. Anything decodeProfiles would refuse at
  // the next start, such as more than 200 sessions or an unsupported kind, leaves the file as it
  // was and sets error_ instead.
  Status st = decodeProfiles(text).status();
  // Creates the file's parent directory, which is the path up to the last slash.
  if (st.ok()) st = MakePrivateDirs(path_.substr(0, path_.find_last_of('/')));
  if (st.ok()) st = AtomicSave(path_, text);
  // A successful save clears any earlier save error.
  error_ = st.ok() ? std::string() : "Connection settings could not be saved: " + st.message();
}

std::string Profiles::StorageError() const {
  std::lock_guard lock(mu_);
  return error_;
}

// The blocked check comes first, since a blocked run has also set loaded_.
bool Profiles::Persisted(std::string* message) const {
  std::lock_guard lock(mu_);
  if (blocked_) {
    *message = error_;
    return false;
  }
  if (loaded_) return true;
  *message = "Connection profiles are not initialized; selection remains in memory";
  return false;
}

std::string Profiles::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace tw::app

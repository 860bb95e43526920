/*
 * Manager keeps sessions by ID in a map under a reader/writer lock. Each operation finds its
 * session through ManagerInternal::get and then takes that session's own mu, with lifecycle or
 * write taken first where shown. Session::record appends bytes to the log and feeds each piece to
 * the passive observer, the legacy engine and the demo monitor. Snapshots copy stored records
 * under each session's lock and render or serialize them only after it is released. Background
 * functions run on worker threads; spawn joins the finished ones, and the destructor joins the
 * rest after Shutdown.
 */
#include "core/manager.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/crypto.h"
#include "base/json_fields.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/session.h"

namespace tw::core {
namespace {

// CreateSession turns an empty kind into "serial" before this check; UpdateSession does not, so an
// empty kind fails there.
bool KnownKind(const std::string& k) {
  return k == "serial" || k == "ble" || k == "loopback" || k == "sim-at" || k == "sim-binary";
}

Status ValidateProtocolFields(const Config& c) {
  if (Status st = ValidateProtocolPreference(c.ProtocolCandidateID, c.ProtocolReviewedHash);
      !st.ok())
    return st;
  // "zolva" is the only binding, and it is refused on the simulated kinds.
  if (!c.Protocol.empty() && c.Protocol != "zolva") return Error("unsupported protocol binding");
  if (c.Protocol == "zolva" && c.Kind != "serial" && c.Kind != "ble" && c.Kind != "loopback")
    return Error("ZOLVA requires serial/BLE connection");
  return {};
}

const Error kNotFound("session not found");

}  // namespace

// ---- session, with mu held ------------------------------------------------------------------

void Session::record(std::string_view direction, std::string_view bytes) {
  // Read once, so every piece of one record is fed to the legacy engine in the same way.
  const bool bound = config.Protocol == "zolva";
  // The callback runs for each piece with its own sequence; the demo monitor gets that sequence so
  // its events and samples point at the record that completed them.
  log.Append(direction, bytes, generation, [&](uint64_t sequence, bool rx, std::string_view piece) {
    mu.AssertHeld();  // Append feeds the hooks before it returns
    if (passive) passive->enqueue(sequence, !rx, piece);
    if (bound && zolva) zolva->Feed(!rx, piece);
    if (demo) {
      if (rx) {
        demo->Received(piece, sequence);
      } else {
        demo->Sent(piece, sequence);
      }
    }
  });
}

// Follows the SessionSnapshot field list, so the key order matches a finished snapshot. The
// records member is written straight from the stored records through WriteRecordsJson, because
// head.Records stays empty until Finish. Fields flagged kOmitEmpty are skipped when empty.
void RawSessionSnapshot::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>,
                                       std::vector<Record> SessionSnapshot::*>) {
            w.Key(field.key);
            WriteRecordsJson(w, records);
          } else {
            if ((field.flags & kOmitEmpty) && JsonIsEmpty(head.*(field.member))) return;
            w.Key(field.key);
            tw::WriteJson(w, head.*(field.member));
          }
        };
        (one(f), ...);
      },
      JsonFields(static_cast<const SessionSnapshot*>(nullptr)));
  w.EndObject();
}

// Rvalue-only: it renders the stored records into head.Records and empties the raw object.
SessionSnapshot RawSessionSnapshot::Finish() && {
  RenderRecords(records, head.Records);
  records.clear();
  return std::move(head);
}

// mu must be held. A full snapshot ignores after and copies from 0.
RawSessionSnapshot Session::snapshotLocked(bool full, uint64_t after) const {
  RawSessionSnapshot raw;
  core::SessionSnapshot& v = raw.head;
  v.RecordsRevision = log.revision();
  v.CapturedSequence = log.sequence();
  v.RecordsFull = full;
  v.OldestSequence = log.OldestSequence();
  v.ID = id;
  v.Config = config;
  v.State = state;
  v.Generation = generation;
  v.Error = error;
  v.RX = log.rx();
  v.TX = log.tx();
  v.JobRunning = jobRunning;
  v.Dropped = log.dropped();
  // The records are stored unrendered here; callers render them after releasing mu.
  log.CopyAfter(full ? 0 : after, raw.records);
  return raw;
}

// Checks in order: the session is not removed and its generation matches; the key count is in
// range; no sequence is 0; no pair repeats; and every key is still retained in the log.
Status Session::selectionLocked(const LogSelection& sel) const {
  if (removed || sel.ExpectedGeneration != generation)
    return Error("session generation changed; select records again");
  if (sel.Keys.empty() || sel.Keys.size() > kMaxRetainedRecords)
    return Error("select between 1 and 2000 retained original records");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  seen.reserve(sel.Keys.size());
  for (const auto& k : sel.Keys) {
    if (k.Sequence == 0) return Error("invalid or duplicate original record key");
    seen.emplace_back(k.Generation, k.Sequence);
  }
  // Sorting puts equal pairs next to each other for adjacent_find: (1,5),(2,3),(1,5) sorts to
  // (1,5),(1,5),(2,3) and is refused. The same sequence under two generations is allowed.
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
    return Error("invalid or duplicate original record key");
  // Fewer matches than keys means some selected records were cleared or deleted after selection.
  if (log.CountMatching(sel.Keys) < sel.Keys.size())
    return Error("selected original records are no longer retained; select records again");
  return {};
}

void Session::stopJobLocked() {
  // The cancel callback is cleared once called, so a second stop does not call it again.
  if (jobCancel) jobCancel();
  jobCancel = nullptr;
  jobRunning = false;
}

// ---- manager ----------------------------------------------------------------------------------

Manager::Manager(TransportFactory transports) : transports_(std::move(transports)) {}

// Workers are swapped out under workersMu_ and joined without it, so a worker that calls spawn
// while finishing cannot block against the join.
Manager::~Manager() {
  Shutdown();
  std::vector<Worker> workers;
  {
    tw::MutexLock lk(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void ManagerInternal::spawn(Manager& m, std::function<void()> fn) {
  // done is set only after fn returns, so the join loop never joins a worker still running fn; its
  // join waits at most for the thread's exit.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tw::MutexLock lk(m.workersMu_);
  // Join the workers that have finished so the list does not grow without bound.
  for (auto it = m.workers_.begin(); it != m.workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m.workers_.erase(it);
    } else {
      ++it;
    }
  }
  m.workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// The reader lock covers only the lookup. The returned shared_ptr keeps the session alive even if
// Remove erases it from the map meanwhile.
Result<std::shared_ptr<Session>> ManagerInternal::get(Manager& m, const std::string& id) {
  tw::ReaderLock lk(m.mu_);
  auto it = m.sessions_.find(id);
  if (it == m.sessions_.end()) return kNotFound;
  return it->second;
}

// Defaults are 115200 baud, 8 data bits, stop bits "1" and parity "none", and the name defaults to
// the ID ("session-1", "session-2", …). The number is taken before the shut-down check, so a
// refused creation still uses one up.
Result<std::string> Manager::CreateSession(Config config) {
  if (config.Kind.empty()) config.Kind = "serial";
  if (!KnownKind(config.Kind)) return Error("unsupported connection kind");
  if (Status st = ValidateProtocolFields(config); !st.ok()) return st.error();
  if (config.Baud == 0) config.Baud = 115200;
  if (config.DataBits == 0) config.DataBits = 8;
  if (config.StopBits.empty()) config.StopBits = "1";
  if (config.Parity.empty()) config.Parity = "none";
  std::string id = "session-" + std::to_string(++next_);
  if (config.Name.empty()) config.Name = id;

  // The session is configured and its legacy engine attached before it enters the map, so no other
  // caller can see it half-built.
  auto s = std::make_shared<Session>();
  s->id = id;
  {
    tw::MutexLock sl(s->mu);
    s->config = std::move(config);
    s->attachLegacyLocked();
  }
  tw::WriterLock lk(mu_);
  if (closed_) return Error("manager shut down");
  sessions_.emplace(id, std::move(s));
  return id;
}

// Refused while connecting or connected. The candidate ID and reviewed hash carry over from the
// old configuration whatever the argument holds, so they change only through
// SetProtocolPreference.
Status Manager::UpdateSession(const std::string& id, Config config) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock life(s.lifecycle);
  tw::MutexLock lk(s.mu);
  if (s.state == "connecting" || s.state == "connected")
    return Error("disconnect before editing configuration");
  if (!KnownKind(config.Kind)) return Error("unsupported kind");
  if (Status st = ValidateProtocolFields(config); !st.ok()) return st;
  config.ProtocolCandidateID = s.config.ProtocolCandidateID;
  config.ProtocolReviewedHash = s.config.ProtocolReviewedHash;
  // Dropping the binding marks earlier requests unknown; attachLegacyLocked only creates an
  // engine, so the existing engine object stays.
  if (config.Protocol.empty() && s.config.Protocol == "zolva" && s.zolva)
    s.zolva->PriorRequestsUnknown();
  s.config = std::move(config);
  s.attachLegacyLocked();
  return {};
}

// removed is set first so selections and preference changes fail while the disconnect runs. The
// entry is erased only if the map still holds this same session object.
Status Manager::Remove(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  {
    tw::MutexLock lk((*found)->mu);
    (*found)->removed = true;
  }
  Status st = Disconnect(id);
  tw::WriterLock lk(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second == *found) sessions_.erase(it);
  return st;
}

// closed_ stops new sessions. Disconnect runs after the writer lock is released, its errors are
// ignored, and the sessions stay in the map.
void Manager::Shutdown() {
  std::vector<std::string> ids;
  {
    tw::WriterLock lk(mu_);
    closed_ = true;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Disconnect(id);
}

Result<Config> Manager::SessionConfig(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  tw::MutexLock lk((*found)->mu);
  return (*found)->config;
}

// Pointers are copied under the reader lock, then each session is locked alone, so no two session
// locks are ever held together.
std::vector<RawSessionSnapshot> Manager::collectRaw(
    const std::function<RawSessionSnapshot(Session&)>& one) {
  std::vector<std::shared_ptr<Session>> all;
  {
    tw::ReaderLock lk(mu_);
    all.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<RawSessionSnapshot> raw;
  raw.reserve(all.size());
  for (auto& s : all) {
    tw::MutexLock lk(s->mu);
    raw.push_back(one(*s));
  }
  // The map is already in byte order of IDs; keep the sort for the contract's sake.
  std::sort(raw.begin(), raw.end(),
            [](const auto& a, const auto& b) { return a.head.ID < b.head.ID; });
  return raw;
}

core::Snapshot Manager::collect(const std::function<RawSessionSnapshot(Session&)>& one) {
  core::Snapshot snap;
  for (RawSessionSnapshot& raw : collectRaw(one)) snap.Sessions.push_back(std::move(raw).Finish());
  return snap;
}

// With an empty map, every session's records are copied after sequence 0, and none is marked full.
core::Snapshot Manager::Snapshot() { return SnapshotAfter({}); }

namespace {

// Which records a poll gets: those after the given sequence, or after the cursor when it is of
// the current revision (all of them, marked full, otherwise).
std::function<RawSessionSnapshot(Session&)> After(const std::map<std::string, uint64_t>& after) {
  // The lambda holds the map by reference, so it is valid only while collect runs.
  return [&after](Session& s) {
    s.mu.AssertHeld();  // collect holds it
    auto it = after.find(s.id);
    return s.snapshotLocked(false, it == after.end() ? 0 : it->second);
  };
}

std::function<RawSessionSnapshot(Session&)> Since(const std::map<std::string, LogCursor>& cursors) {
  return [&cursors](Session& s) {
    s.mu.AssertHeld();  // collect holds it
    auto it = cursors.find(s.id);
    // An unknown session or a changed revision gets a full snapshot, because the cursor's sequence
    // no longer refers to the same records.
    if (it == cursors.end() || it->second.RecordsRevision != s.log.revision())
      return s.snapshotLocked(true, 0);
    return s.snapshotLocked(false, it->second.Sequence);
  };
}

// A full snapshot is megabytes of fresh memory, and faulting it in 4 KiB pages costs more than
// writing it: ask for transparent huge pages over the buffer's whole 2 MiB blocks (a hint; the
// system may refuse or have them disabled).
void PreferLargePages(const std::string& buffer) {
  // Example with 2 MiB blocks: begin 0x10001000 and capacity 5 MiB give from 0x10200000 and to
  // 0x10400000, one whole block. A capacity of at least 4 MiB ensures one aligned block fits,
  // whatever the start.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (buffer.capacity() < 2 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to = (begin + buffer.capacity()) & ~(kHuge - 1);
  // madvise's result is ignored, since a refusal only loses the speed-up.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string SnapshotJson(std::vector<RawSessionSnapshot> sessions) {
  // An upper estimate for the reserve: 64 bytes for the wrapper, plus 1024 per session for its
  // fields, plus the records' own bound.
  size_t bound = 64;
  for (const auto& s : sessions) bound += 1024 + RecordsJsonBound(s.records);
  JsonWriter w;
  // Reserved, not touched: only the pages written are ever faulted in.
  w.Reserve(bound);
  PreferLargePages(w.str());
  w.BeginObject().Key("sessions").BeginArray();
  for (const auto& s : sessions) s.WriteJson(w);
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace

core::Snapshot Manager::SnapshotAfter(const std::map<std::string, uint64_t>& after) {
  return collect(After(after));
}

core::Snapshot Manager::SnapshotSince(const std::map<std::string, LogCursor>& cursors) {
  return collect(Since(cursors));
}

// The JSON paths write stored records directly and never build Record objects.
std::string Manager::SnapshotAfterJson(const std::map<std::string, uint64_t>& after) {
  return SnapshotJson(collectRaw(After(after)));
}

std::string Manager::SnapshotSinceJson(const std::map<std::string, LogCursor>& cursors) {
  return SnapshotJson(collectRaw(Since(cursors)));
}

// Always a full snapshot; records are rendered after the lock is released.
Result<core::SessionSnapshot> Manager::SessionSnapshot(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  RawSessionSnapshot raw;
  {
    tw::MutexLock lk((*found)->mu);
    raw = (*found)->snapshotLocked(true, 0);
  }
  return std::move(raw).Finish();
}

Status Manager::Clear(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  tw::MutexLock lk((*found)->mu);
  // The log's own status is returned.
  return (*found)->log.Clear();
}

Status Manager::ResetCounters(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  tw::MutexLock lk((*found)->mu);
  (*found)->log.ResetCounters();
  return {};
}

// Validation, deletion and the full snapshot all happen within one hold of mu, so the result shows
// exactly the state after this deletion.
Result<core::SessionSnapshot> Manager::DeleteLogRecords(const LogSelection& selection) {
  auto found = ManagerInternal::get(*this, selection.SessionID);
  if (!found.ok()) return found.error();
  Session& s = **found;
  RawSessionSnapshot raw;
  {
    tw::MutexLock lk(s.mu);
    if (Status st = s.selectionLocked(selection); !st.ok()) return st.error();
    if (Status st = s.log.Delete(selection.Keys); !st.ok()) return st.error();
    raw = s.snapshotLocked(true, 0);
  }
  return std::move(raw).Finish();
}

// The selected records and the session fields are copied together under mu; rendering and
// serializing happen outside it.
Result<std::string> Manager::ExportLogRecords(const LogSelection& selection) {
  auto found = ManagerInternal::get(*this, selection.SessionID);
  if (!found.ok()) return found.error();
  Session& s = **found;
  SelectedLogExport doc;
  std::vector<StoredRecord> records;
  {
    tw::MutexLock lk(s.mu);
    if (Status st = s.selectionLocked(selection); !st.ok()) return st.error();
    records = s.log.Select(selection.Keys);
    doc.SessionID = s.id;
    doc.Generation = s.generation;
    doc.RecordsRevision = s.log.revision();
  }
  RenderRecords(records, doc.Records);
  return ToJson(doc, 2);
}

// The whole session, as an indented full snapshot.
Result<std::string> Manager::ExportLog(const std::string& id) {
  auto snap = SessionSnapshot(id);
  if (!snap.ok()) return snap.error();
  return ToJson(*snap, 2);
}

}  // namespace tw::core

// Log records, snapshots, cursors and selections as they travel to the front end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "core/config.h"

namespace tw::core {

// One log record in the form sent out; Hex carries the payload, and Text, GBK and ASCII are other
// renderings of it.
struct Record {
  uint64_t Sequence = 0;
  uint64_t Generation = 0;
  std::string Time;
  std::string Direction;  // "rx" or "tx"
  std::string Hex;
  std::string Text;
  std::string GBK;
  std::string ASCII;

  // Counts two Hex characters per payload byte, so "0a1b" gives 2; any separator in Hex would
  // throw the count off.
  size_t PayloadSize() const { return Hex.size() / 2; }
};

constexpr auto JsonFields(const Record*) {
  return std::make_tuple(Field("sequence", &Record::Sequence),
                         Field("generation", &Record::Generation), Field("time", &Record::Time),
                         Field("direction", &Record::Direction), Field("hex", &Record::Hex),
                         Field("text", &Record::Text), Field("gbk", &Record::GBK),
                         Field("ascii", &Record::ASCII));
}

// Filled by Session::snapshotLocked under the session lock: the revision and sequence come from
// the log, and Records holds the rendered copies.
struct SessionSnapshot {
  uint64_t RecordsRevision = 0;
  uint64_t CapturedSequence = 0;
  // True when Records was copied from the start of the retained log instead of after a given
  // sequence.
  bool RecordsFull = false;
  uint64_t OldestSequence = 0;
  std::string ID;
  core::Config Config;
  std::string State;
  uint64_t Generation = 0;
  std::string Error;
  // RX and TX are the log's counters; ResetCounters sets them back.
  uint64_t RX = 0;
  uint64_t TX = 0;
  bool JobRunning = false;
  // Taken from the log's dropped count.
  uint64_t Dropped = 0;
  std::vector<Record> Records;
};

// RawSessionSnapshot::WriteJson walks this same tuple, substituting its stored records for the
// records member. A field added here therefore shows up in both the finished and the raw JSON
// paths, in this key order.
constexpr auto JsonFields(const SessionSnapshot*) {
  using S = SessionSnapshot;
  return std::make_tuple(
      Field("recordsRevision", &S::RecordsRevision),
      Field("capturedSequence", &S::CapturedSequence), Field("recordsFull", &S::RecordsFull),
      Field("oldestSequence", &S::OldestSequence), Field("id", &S::ID), Field("config", &S::Config),
      Field("state", &S::State), Field("generation", &S::Generation), Field("error", &S::Error),
      Field("rx", &S::RX), Field("tx", &S::TX), Field("jobRunning", &S::JobRunning),
      Field("dropped", &S::Dropped), Field("records", &S::Records));
}

struct Snapshot {
  std::vector<SessionSnapshot> Sessions;
};

constexpr auto JsonFields(const Snapshot*) {
  return std::make_tuple(Field("sessions", &Snapshot::Sessions));
}

// Since compares RecordsRevision with the log's current revision. A match returns the records
// after Sequence; a mismatch returns a full snapshot.
struct LogCursor {
  uint64_t Sequence = 0;
  uint64_t RecordsRevision = 0;
};

constexpr auto JsonFields(const LogCursor*) {
  return std::make_tuple(Field("sequence", &LogCursor::Sequence),
                         Field("recordsRevision", &LogCursor::RecordsRevision));
}

// A record is named by both generation and sequence. Selections reject Sequence 0 and repeated
// pairs.
struct LogRecordKey {
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
};

constexpr auto JsonFields(const LogRecordKey*) {
  return std::make_tuple(Field("generation", &LogRecordKey::Generation),
                         Field("sequence", &LogRecordKey::Sequence));
}

// ExpectedGeneration must equal the session's current generation, and Keys must hold between 1 and
// kMaxRetainedRecords entries.
struct LogSelection {
  std::string SessionID;
  uint64_t ExpectedGeneration = 0;
  std::vector<LogRecordKey> Keys;
};

constexpr auto JsonFields(const LogSelection*) {
  return std::make_tuple(Field("sessionID", &LogSelection::SessionID),
                         Field("expectedGeneration", &LogSelection::ExpectedGeneration),
                         Field("keys", &LogSelection::Keys));
}

// ExportLogRecords fills the session fields under the session lock and renders Records after
// releasing it; the result is written with indent 2.
struct SelectedLogExport {
  int64_t Version = 1;
  std::string SessionID;
  uint64_t Generation = 0;
  uint64_t RecordsRevision = 0;
  std::vector<Record> Records;
};

constexpr auto JsonFields(const SelectedLogExport*) {
  using E = SelectedLogExport;
  return std::make_tuple(Field("version", &E::Version), Field("sessionID", &E::SessionID),
                         Field("generation", &E::Generation),
                         Field("recordsRevision", &E::RecordsRevision),
                         Field("records", &E::Records));
}

struct Port {
  std::string Name;
};

constexpr auto JsonFields(const Port*) { return std::make_tuple(Field("name", &Port::Name)); }

}  // namespace tw::core

// The engine's fixed limits, published in the capabilities document.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::protocol {

inline constexpr size_t kMaxPackageBytes = 262144;
inline constexpr size_t kMaxFixtureBytes = 4194304;
inline constexpr int64_t kMaxFrameBytes = 16384;
inline constexpr int64_t kMinFrameBytes = 4;
inline constexpr size_t kMaxHeaderBytes = 16;
inline constexpr size_t kMaxRules = 128;  // commands, and responses
inline constexpr size_t kMaxFieldsPerMessage = 64;
inline constexpr int64_t kMaxToken = 63;
inline constexpr size_t kMaxArguments = 16;
inline constexpr size_t kMaxGuards = 32;
inline constexpr size_t kMaxGuardValues = 32;
inline constexpr size_t kMaxMetricsPerCommand = 16;
inline constexpr size_t kMaxLiteralBytes = 256;
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxIdentifierBytes = 128;
inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxDescriptionBytes = 4096;
inline constexpr size_t kMaxProvenanceBytes = 8192;
inline constexpr int64_t kMaxTimeoutMS = 60000;
// Upper bound for sequence numbers; kSequenceRange sits alongside it.
inline constexpr int64_t kSequenceMax = 65535;
inline constexpr int64_t kSequenceRange = 4096;
inline constexpr size_t kMaxStates = 64;
inline constexpr size_t kMaxTransitions = 256;

// Runner and replay budgets.
inline constexpr int64_t kBufferBytes = 32768;
inline constexpr size_t kMaxDiagnostics = 1000;
inline constexpr size_t kMaxEvents = 10000;
// Total decoded bytes allowed across all replay events; Replay charges each event against
// usage.inputBytes.
inline constexpr int64_t kMaxInputBytes = 1048576;
inline constexpr size_t kMaxMeasurements = 2000;
// Replay's CapReportSize strips a report whose JSON is larger than this.
inline constexpr int64_t kMaxOutputBytes = 1048576;
// Sits 8576 bytes below kMaxOutputBytes.
inline constexpr int64_t kRunnerOutputBytes = 1040000;
inline constexpr size_t kMaxPending = 32;
inline constexpr size_t kMaxResults = 1000;
inline constexpr int64_t kMaxRuntimeTransitions = 100000;

}  // namespace tw::protocol

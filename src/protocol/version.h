#pragma once

namespace tw::protocol {

// Engine version written into every report and candidate.
inline constexpr char kEngineVersion[] = "0.1.0";
// The only package schema version the engine accepts.
inline constexpr char kSchemaVersion[] = "0.1";

}  // namespace tw::protocol

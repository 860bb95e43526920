// Decoding of the store's own files and of the package members the store reads.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace tw::store {

// Decodes a marker. False when the bytes are not JSON or not a Summary.
bool decodeSummary(std::string_view bytes, Summary& out);
// Decodes a report file. False when the bytes are not JSON or not a ReportArtifact.
bool decodeArtifact(std::string_view bytes, ReportArtifact& out);

// The package's top-level "id", "version" and "provenance" strings; unknown members ignored.
struct PackageMeta {
  std::string id;
  std::string version;
  std::string provenance;
};
tw::Result<PackageMeta> decodePackageMeta(std::string_view bytes);

// SHA-256 of package hash, ":" and report hash.
std::string candidateID(std::string_view packageHash, std::string_view reportHash);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace tw::store

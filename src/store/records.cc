/*
 * Turns the store's records into canonical JSON and decodes markers, report files and package
 * metadata from raw bytes, reporting unparsable input as false or an error. It also derives a
 * candidate id from a package hash and a report hash, and trims Unicode white space by decoding
 * just enough UTF-8 at either end of a string to test one character at a time.
 */
#include "store/records.h"

#include <boost/json/value.hpp>
#include <exception>

#include "base/crypto.h"
#include "base/json_parse.h"
#include "base/utf8.h"

namespace tw::store {
namespace {

// Parses one JSON document without throwing, with exact numbers; false when it is not JSON.
bool parse(std::string_view bytes, boost::json::value& out) {
  // Both a reported parse error and a thrown exception count as "not JSON".
  try {
    boost::system::error_code ec;
    out = tw::ParseJson(bytes, ec);
    return !ec;
  } catch (const std::exception&) {
    return false;
  }
}

// Length of the UTF-8 sequence at the start of s when it is a white-space character, else 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint32_t c = 0;
  size_t n = 0;
  // Only one- to three-byte sequences are decoded; four-byte leads, stray continuation bytes and
  // truncated sequences give 0. For example E3 80 80 decodes to 0x3000 with n = 3, and
  // IsUnicodeSpace then decides.
  if (b(0) < 0x80) {
    c = b(0);
    n = 1;
  } else if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2) {
    c = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    n = 2;
  } else if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3) {
    c = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    n = 3;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; i++)
    if ((b(i) & 0xC0) != 0x80) return 0;
  return IsUnicodeSpace(c) ? n : 0;
}

// Length of a white-space character ending s, else 0.
size_t spaceAtBack(std::string_view s) {
  // Steps back over at most two continuation bytes to find the lead of the last character, then
  // requires the sequence starting there to be one space character ending exactly at the end. For
  // "a" followed by E3 80 80, n = 1 and 2 are continuations and n = 3 finds the lead.
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    uint8_t lead = static_cast<uint8_t>(s[s.size() - n]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return spaceAtFront(s.substr(s.size() - n)) == n ? n : 0;
  }
  // Reached when three continuation bytes end the string, so no lead byte was found.
  return 0;
}

}  // namespace

void WriteJson(JsonWriter& w, const ReportArtifact& a) { tw::WriteJson<ReportArtifact>(w, a); }
void WriteJson(JsonWriter& w, const Candidate& c) { tw::WriteJson<Candidate>(w, c); }

std::string CanonicalJson(const Summary& s) { return tw::ToJson(s); }
std::string CanonicalJson(const Page& p) { return tw::ToJson(p); }
std::string CanonicalJson(const Error& e) { return tw::ToJson(e); }

std::string CanonicalJson(const ReportArtifact& a) { return tw::ToJson(a); }
std::string CanonicalJson(const Candidate& c) { return tw::ToJson(c); }

bool decodeSummary(std::string_view bytes, Summary& out) {
  boost::json::value v;
  if (!parse(bytes, v) || !v.is_object()) return false;
  out = Summary{};
  return tw::ReadJson(v, out).ok();
}

bool decodeArtifact(std::string_view bytes, ReportArtifact& out) {
  boost::json::value v;
  if (!parse(bytes, v) || !v.is_object()) return false;
  out = ReportArtifact{};
  // Unlike decodeSummary, exceptions thrown while reading the artifact fields are also turned into
  // false.
  try {
    return tw::ReadJson(v, out).ok();
  } catch (const std::exception&) {
    return false;
  }
}

tw::Result<PackageMeta> decodePackageMeta(std::string_view bytes) {
  boost::json::value v;
  if (!parse(bytes, v)) return tw::Error("package is not valid JSON");
  if (!v.is_object()) return tw::Error("package is not a JSON object");
  const auto& o = v.get_object();
  PackageMeta m;
  // Absent members stay empty strings; a present member that ReadJson rejects returns that error
  // under its key.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &m.id},
                          {"version", &m.version},
                          {"provenance", &m.provenance}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (tw::Status s = tw::ReadJson(it->value(), *out, key); !s.ok()) return s.error();
  }
  return m;
}

std::string candidateID(std::string_view packageHash, std::string_view reportHash) {
  std::string text;
  text.reserve(packageHash.size() + 1 + reportHash.size());
  text += packageHash;
  text += ':';
  text += reportHash;
  // The ":" separator keeps the two hashes apart in the hashed text.
  return Sha256Hex(text);
}

// Each loop strips one character per pass until none matches, so an all-space string becomes
// empty.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tw::store

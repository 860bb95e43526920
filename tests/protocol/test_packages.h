// Small valid packages for the engine tests, and a way to derive broken ones from them.
#pragma once

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tw::protocol::testing {

// Length framing: header A5 5A, uint seq at 2, command literal at 3, length byte at 4 (base 7),
// CRC-16/MODBUS over [0, len-2) stored little-endian. TEMP (size 7) answered by "temp"
// (size 9, int16 little-endian value at 5).
inline const char kBinaryPackage[] = R"({
  "schemaVersion": "0.1", "id": "test-binary", "version": "1", "description": "",
  "capabilities": ["framing.length", "fields.binary", "checksum.crc16-modbus", "sequence", "fsm"],
  "provenance": "",
  "framing": {"kind": "length", "startHex": "A55A", "endHex": "", "separator": "",
              "maxFrame": 512,
              "length": {"offset": 4, "width": 1, "endian": "little", "base": 7},
              "checksum": {"algorithm": "crc16-modbus", "start": 0, "end": -2,
                           "endian": "little"}},
  "sequence": {"field": "seq", "min": 0, "max": 255, "reuse": "completed"},
  "lifecycle": {"initial": "new", "states": ["new", "sent", "pending", "done", "error", "unknown"],
    "terminal": ["done", "error", "unknown"],
    "transitions": [
      {"from": "new", "event": "tx", "to": "sent"},
      {"from": "sent", "event": "pending", "to": "pending"},
      {"from": "sent", "event": "success", "to": "done"},
      {"from": "sent", "event": "error", "to": "error"},
      {"from": "sent", "event": "timeout", "to": "unknown"},
      {"from": "sent", "event": "reset", "to": "unknown"},
      {"from": "pending", "event": "pending", "to": "pending"},
      {"from": "pending", "event": "success", "to": "done"},
      {"from": "pending", "event": "error", "to": "error"},
      {"from": "pending", "event": "timeout", "to": "unknown"},
      {"from": "pending", "event": "reset", "to": "unknown"}]},
  "commands": [{"id": "TEMP", "args": [],
    "fields": [{"name": "seq", "kind": "uint", "offset": 2, "width": 1, "endian": "little",
                "source": "seq"},
               {"name": "cmd", "kind": "uint", "offset": 3, "width": 1, "endian": "little",
                "literal": "1"}],
    "size": 7, "timeoutMS": 100, "responses": ["temp"], "successGuards": [],
    "metrics": [{"field": "value", "scale": 0.1, "offset": 0, "unit": "C", "series": "t"}]}],
  "responses": [{"id": "temp", "event": "success",
    "fields": [{"name": "seq", "kind": "uint", "offset": 2, "width": 1, "endian": "little"},
               {"name": "cmd", "kind": "uint", "offset": 3, "width": 1, "endian": "little",
                "literal": "129"},
               {"name": "value", "kind": "int", "offset": 5, "width": 2, "endian": "little"}],
    "size": 9}]
})";

// Delimiter framing: "#" ... "#", separator "|", decimal seq at token 1 (1..254, never reused).
// PING and GTEMP (argument index 1..3 at token 2); replies ACK (success), ERR (error).
inline const char kDelimiterPackage[] = R"({
  "observer": {"initial": "cold", "states": ["cold", "ready"],
    "transitions": [{"from": "cold", "command": "PING", "outcome": "success", "to": "ready"}]},
  "schemaVersion": "0.1", "id": "test-text", "version": "1", "description": "d",
  "capabilities": ["framing.delimiter", "fields.tokens", "sequence", "fsm"],
  "provenance": "p",
  "framing": {"kind": "delimiter", "startHex": "23", "endHex": "23", "separator": "|",
              "maxFrame": 64},
  "sequence": {"field": "seq", "min": 1, "max": 254, "reuse": "never"},
  "lifecycle": {"initial": "new", "states": ["new", "sent", "pending", "done", "error", "unknown"],
    "terminal": ["done", "error", "unknown"],
    "transitions": [
      {"from": "new", "event": "tx", "to": "sent"},
      {"from": "sent", "event": "pending", "to": "pending"},
      {"from": "sent", "event": "success", "to": "done"},
      {"from": "sent", "event": "error", "to": "error"},
      {"from": "sent", "event": "timeout", "to": "unknown"},
      {"from": "sent", "event": "reset", "to": "unknown"},
      {"from": "pending", "event": "pending", "to": "pending"},
      {"from": "pending", "event": "success", "to": "done"},
      {"from": "pending", "event": "error", "to": "error"},
      {"from": "pending", "event": "timeout", "to": "unknown"},
      {"from": "pending", "event": "reset", "to": "unknown"}]},
  "commands": [
    {"id": "PING", "args": [],
     "fields": [{"name": "command", "kind": "text", "token": 0, "literal": "PING"},
                {"name": "seq", "kind": "decimal", "token": 1, "source": "seq"}],
     "timeoutMS": 2000, "responses": ["ack", "err"], "successGuards": [], "metrics": []},
    {"id": "GTEMP", "args": [{"name": "index", "min": 1, "max": 3}],
     "fields": [{"name": "command", "kind": "text", "token": 0, "literal": "GTEMP"},
                {"name": "seq", "kind": "decimal", "token": 1, "source": "seq"},
                {"name": "index", "kind": "decimal", "token": 2, "source": "arg:index"}],
     "timeoutMS": 2000, "responses": ["ack", "err"],
     "successGuards": [{"field": "code", "oneOf": ["0"]}],
     "metrics": [{"field": "value", "scale": 0.1, "offset": 0, "unit": "C", "series": "t"}]}],
  "responses": [
    {"id": "ack", "event": "success",
     "fields": [{"name": "reply", "kind": "text", "token": 0, "literal": "ACK"},
                {"name": "code", "kind": "decimal", "token": 1, "literal": "0"},
                {"name": "seq", "kind": "decimal", "token": 2},
                {"name": "value", "kind": "text", "token": 3}]},
    {"id": "err", "event": "error",
     "fields": [{"name": "reply", "kind": "text", "token": 0, "literal": "ERR"},
                {"name": "code", "kind": "decimal", "token": 1},
                {"name": "seq", "kind": "decimal", "token": 2}]}]
})";

using Mutation = std::function<void(boost::json::object&)>;

// The package with a change applied, serialised again.
inline std::string Mutated(const char* base, const Mutation& m) {
  // base is parsed again on every call, so each mutation starts from the unchanged package and no
  // test sees another test's edits; base must hold a JSON object, because as_object throws
  // otherwise.
  boost::json::value v = boost::json::parse(base);
  // An empty Mutation is allowed and gives the package serialised again unchanged. The mutation
  // edits the top-level object in place, so it can add, replace or erase members at any depth
  // through as_object and as_array, for example erasing observer or setting one field's token to
  // null.
  if (m) m(v.as_object());
  // The output is compact boost::json text, not the original layout: "maxFrame": 512 comes out as
  // "maxFrame":512. Tests that edit literal text with Replace must therefore start from the
  // package string itself, not from a Mutated result, or the pattern will not be found.
  return boost::json::serialize(v);
}

// A JSON value from text, for use inside mutations.
inline boost::json::value J(const char* text) { return boost::json::parse(text); }

// The path is taken relative to the source tree root given by TW_SOURCE_DIR at build time, so the
// result does not depend on the directory the tests run from.
inline std::string ReadSourceFile(const std::string& relative) {
  // Binary mode hands the bytes to the tests unaltered, with no newline translation.
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string rather than an error, so callers must treat
  // empty content as missing.
  s << in.rdbuf();
  return s.str();
}

}  // namespace tw::protocol::testing

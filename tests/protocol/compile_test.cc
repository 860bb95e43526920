/*
 * Checks the package compiler against two base packages: a binary, length-framed one and a text,
 * delimiter-framed one. Each rule case parses a base package, edits the JSON object through a
 * mutation, and re-serialises it with Mutated. It then expects Compile to return no compiled
 * package and exactly one error diagnostic with a fixed code, JSON path and message. Other tests
 * cover the reverse: edges that must compile, the size and JSON reader limits, hashing of the
 * exact input bytes, the lookup tables the runner reads, and repeated compiles on several threads.
 * The small accessor helpers return references into the parsed document, so each mutation edits it
 * in place before it is serialised again.
 */
#include "protocol/compile.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "test_packages.h"

namespace tw::protocol {
namespace {

using boost::json::array;
using boost::json::object;
using testing::J;
using testing::kBinaryPackage;
using testing::kDelimiterPackage;
using testing::Mutated;

// One rejected package: the base text, the edit applied to its parsed object, and the code, path
// and message of the single diagnostic the compiler must report. The path is empty for
// package-wide checks such as metadata lengths and the strict reader.
struct RuleCase {
  const char* name;
  const char* base;
  testing::Mutation mutate;
  const char* code;
  const char* path;
  std::string message;
};

// Returns a mutable reference to command i. boost::json as_array and as_object throw on a
// different kind, and array indexing is unchecked, so i must exist in the base package.
object& Cmd(object& p, size_t i) { return p["commands"].as_array()[i].as_object(); }
object& Rsp(object& p, size_t i) { return p["responses"].as_array()[i].as_object(); }
// Field f of command c, counted within that command's "fields" array; the same index rules as Cmd
// apply.
object& CmdField(object& p, size_t c, size_t f) {
  return Cmd(p, c)["fields"].as_array()[f].as_object();
}
object& RspField(object& p, size_t r, size_t f) {
  return Rsp(p, r)["fields"].as_array()[f].as_object();
}
// The lifecycle transition list, edited in place by the transition cases and by DropTransition.
array& Transitions(object& p) { return p["lifecycle"].as_object()["transitions"].as_array(); }

// Removes the lifecycle transition with the given from/event.
void DropTransition(object& p, const char* from, const char* event) {
  // Scans in order and removes only the first entry whose from and event both match; if none
  // matches the package is left unchanged.
  array& t = Transitions(p);
  for (size_t i = 0; i < t.size(); i++) {
    // at() throws if an entry lacks "from" or "event", so every transition in the base package
    // must carry both keys.
    if (t[i].at("from") == from && t[i].at("event") == event) {
      // Returning right after erase matters because erase shifts later entries down, and the loop
      // index would otherwise skip one of them.
      t.erase(t.begin() + i);
      return;
    }
  }
}

// Builds the table once as a function-local static, which C++ initialises exactly once even under
// concurrent first calls, and hands out a reference to it.
const std::vector<RuleCase>& Cases() {
  static const std::vector<RuleCase> cases = {
      {"version", kBinaryPackage, [](object& p) { p["schemaVersion"] = "0.2"; },
       "UNSUPPORTED_VERSION", "/schemaVersion", "only experimental 0.1 is supported"},
      {"empty id", kBinaryPackage, [](object& p) { p["id"] = ""; }, "BAD_SCHEMA", "",
       "invalid metadata lengths"},
      {"long version", kBinaryPackage, [](object& p) { p["version"] = std::string(65, 'v'); },
       "BAD_SCHEMA", "", "invalid metadata lengths"},
      {"long description", kBinaryPackage,
       [](object& p) { p["description"] = std::string(4097, 'd'); }, "BAD_SCHEMA", "",
       "invalid metadata lengths"},
      {"unknown capability", kBinaryPackage,
       [](object& p) { p["capabilities"].as_array().emplace_back("framing.regex"); },
       "UNSUPPORTED_CAPABILITY", "/capabilities", "framing.regex"},
      {"duplicate capability", kBinaryPackage,
       [](object& p) { p["capabilities"].as_array().emplace_back("fsm"); }, "BAD_SCHEMA",
       "/capabilities", "duplicate capability"},
      {"odd header hex", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["startHex"] = "A55"; }, "BAD_SCHEMA",
       "/framing/startHex", "require 1..16 header bytes"},
      {"header too long", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["startHex"] = std::string(34, 'A'); }, "BAD_SCHEMA",
       "/framing/startHex", "require 1..16 header bytes"},
      {"bad end hex", kBinaryPackage, [](object& p) { p["framing"].as_object()["endHex"] = "zz"; },
       "BAD_SCHEMA", "/framing/endHex", "invalid delimiter"},
      {"max frame small", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["maxFrame"] = 3; }, "LIMIT_EXCEEDED",
       "/framing/maxFrame", "frame limit must be 4..16384"},
      {"max frame large", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["maxFrame"] = 16385; }, "LIMIT_EXCEEDED",
       "/framing/maxFrame", "frame limit must be 4..16384"},
      {"fsm undeclared", kBinaryPackage, [](object& p) { p["capabilities"].as_array().pop_back(); },
       "UNSUPPORTED_CAPABILITY", "/capabilities", "sequence and fsm must be declared"},
      {"framing kind", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["kind"] = "stream"; }, "UNSUPPORTED_CAPABILITY",
       "/framing/kind", "stream"},
      {"length with separator", kBinaryPackage,
       [](object& p) { p["framing"].as_object()["separator"] = "|"; }, "BAD_SCHEMA", "/framing",
       "length framing requires length and binary fields, no separator/end"},
      {"length without length", kBinaryPackage,
       [](object& p) { p["framing"].as_object().erase("length"); }, "BAD_SCHEMA", "/framing",
       "length framing requires length and binary fields, no separator/end"},
      {"length inside header", kBinaryPackage,
       [](object& p) { p["framing"].at("length").as_object()["offset"] = 1; }, "BAD_SCHEMA",
       "/framing/length", "invalid bounded length field"},
      {"length base too small", kBinaryPackage,
       [](object& p) { p["framing"].at("length").as_object()["base"] = 4; }, "BAD_SCHEMA",
       "/framing/length", "invalid bounded length field"},
      {"length width 4", kBinaryPackage,
       [](object& p) { p["framing"].at("length").as_object()["width"] = 4; }, "BAD_SCHEMA",
       "/framing/length", "invalid bounded length field"},
      {"checksum algorithm", kBinaryPackage,
       [](object& p) { p["framing"].at("checksum").as_object()["algorithm"] = "crc32"; },
       "UNSUPPORTED_CAPABILITY", "/framing/checksum", "only declared crc16-modbus supported"},
      {"checksum capability missing", kBinaryPackage,
       [](object& p) {
         // Replaces the whole list with one that omits the checksum capability while the binary
         // framing still declares a checksum. The error therefore lands on /framing/checksum, not
         // on /capabilities.
         p["capabilities"] = J(R"(["framing.length", "fields.binary", "sequence", "fsm"])");
       },
       "UNSUPPORTED_CAPABILITY", "/framing/checksum", "only declared crc16-modbus supported"},
      {"checksum end", kBinaryPackage,
       [](object& p) { p["framing"].at("checksum").as_object()["end"] = -1; }, "BAD_SCHEMA",
       "/framing/checksum", "coverage is [start,len-2), checksum in final 2 bytes"},
      {"separator in header", kDelimiterPackage,
       [](object& p) { p["framing"].as_object()["separator"] = "#"; }, "BAD_SCHEMA", "/framing",
       "delimiter requires start/end + single ASCII separator, no length/checksum"},
      {"separator not ASCII", kDelimiterPackage,
       [](object& p) { p["framing"].as_object()["separator"] = "\xc2\xa7"; }, "BAD_SCHEMA",
       "/framing", "delimiter requires start/end + single ASCII separator, no length/checksum"},
      {"delimiter without end", kDelimiterPackage,
       [](object& p) { p["framing"].as_object()["endHex"] = ""; }, "BAD_SCHEMA", "/framing",
       "delimiter requires start/end + single ASCII separator, no length/checksum"},
      {"delimiter with length", kDelimiterPackage,
       [](object& p) {
         // Adds a length object to a delimiter package; delimiter framing must carry none, so the
         // framing rule rejects it as a whole at /framing.
         p["framing"].as_object()["length"] =
             J(R"({"offset": 1, "width": 1, "endian": "little", "base": 2})");
       },
       "BAD_SCHEMA", "/framing",
       "delimiter requires start/end + single ASCII separator, no length/checksum"},
      {"sequence range 4097", kDelimiterPackage,
       [](object& p) {
         // 0..4096 spans 4097 values, one more than the 4096 allowed; the accepted case 0..4095
         // spans exactly 4096.
         p["sequence"].as_object()["min"] = 0;
         // Only max is needed to cross the limit, but min is set too so the count does not depend
         // on the base package's lower bound.
         p["sequence"].as_object()["max"] = 4096;
       },
       "BAD_SCHEMA", "/sequence", "bounded range <=4096 and reuse never/completed required"},
      {"sequence reuse", kDelimiterPackage,
       [](object& p) { p["sequence"].as_object()["reuse"] = "always"; }, "BAD_SCHEMA", "/sequence",
       "bounded range <=4096 and reuse never/completed required"},
      {"no commands", kDelimiterPackage, [](object& p) { p["commands"] = array(); },
       "LIMIT_EXCEEDED", "", "commands/responses must be 1..128"},
      {"duplicate response id", kDelimiterPackage, [](object& p) { Rsp(p, 1)["id"] = "ack"; },
       "BAD_SCHEMA", "/responses/1", "empty/duplicate response id"},
      {"response event", kDelimiterPackage, [](object& p) { Rsp(p, 1)["event"] = "maybe"; },
       "UNSUPPORTED_CAPABILITY", "/responses/1/event", "maybe"},
      {"response source", kDelimiterPackage, [](object& p) { RspField(p, 0, 2)["source"] = "seq"; },
       "BAD_SCHEMA", "/responses/0", "response source not supported"},
      {"sequence does not fit uint8", kBinaryPackage,
       [](object& p) { p["sequence"].as_object()["max"] = 256; }, "BAD_SCHEMA", "/responses/0",
       "sequence range does not fit correlation field"},
      {"sequence literal", kDelimiterPackage, [](object& p) { RspField(p, 0, 2)["literal"] = "1"; },
       "BAD_SCHEMA", "/responses/0", "sequence field must be numeric and dynamically sourced"},
      {"sequence field missing", kDelimiterPackage,
       [](object& p) { RspField(p, 1, 2)["name"] = "sequence"; }, "BAD_SCHEMA", "/responses/1",
       "correlation sequence field missing"},
      {"duplicate field name", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 3)["name"] = "code"; }, "BAD_SCHEMA", "/responses/0",
       "duplicate/invalid field name"},
      {"token reused", kDelimiterPackage, [](object& p) { RspField(p, 0, 3)["token"] = 1; },
       "BAD_SCHEMA", "/responses/0", "invalid token field"},
      {"token field with width", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 3)["width"] = 1; }, "BAD_SCHEMA", "/responses/0",
       "invalid token field"},
      {"tokens not contiguous", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 3)["token"] = 5; }, "BAD_SCHEMA", "/responses/0",
       "token positions must be contiguous"},
      {"text size", kDelimiterPackage, [](object& p) { Rsp(p, 0)["size"] = 5; }, "BAD_SCHEMA",
       "/responses/0", "text size must be omitted"},
      {"text literal with separator", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 0)["literal"] = "A|K"; }, "BAD_SCHEMA", "/responses/0",
       "text literal contains delimiter"},
      {"text literal with terminator", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 0)["literal"] = "A#K"; }, "BAD_SCHEMA", "/responses/0",
       "text literal contains delimiter"},
      {"literal too long", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 0)["literal"] = std::string(257, 'A'); }, "BAD_SCHEMA",
       "/responses/0", "literal too long"},
      {"decimal literal not canonical", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 1)["literal"] = "007"; }, "BAD_SCHEMA", "/responses/0",
       "numeric literal must be canonical int64"},
      {"int literal not a number", kBinaryPackage,
       [](object& p) { RspField(p, 0, 1)["literal"] = "abc"; }, "BAD_SCHEMA", "/responses/0",
       "numeric literal out of wire range"},
      {"uint literal too big", kBinaryPackage,
       [](object& p) { RspField(p, 0, 1)["literal"] = "256"; }, "BAD_SCHEMA", "/responses/0",
       "numeric literal out of wire range"},
      {"message size above frame", kBinaryPackage, [](object& p) { Rsp(p, 0)["size"] = 513; },
       "BAD_SCHEMA", "/responses/0", "message size outside bounded frame"},
      {"length cannot represent size", kBinaryPackage,
       [](object& p) {
         // Raising the frame limit to 1024 keeps the message-size-versus-frame check, which
         // rejects 513 in the case above, from firing first for size 263.
         p["framing"].as_object()["maxFrame"] = 1024;
         // 263 is inside the raised frame limit, so the only rule left to reject it is the length
         // field's ability to encode the message size.
         Rsp(p, 0)["size"] = 263;
       },
       "BAD_SCHEMA", "/responses/0",
       "length field overlaps checksum or cannot represent message size"},
      {"binary field width 3", kBinaryPackage, [](object& p) { RspField(p, 0, 2)["width"] = 3; },
       "BAD_SCHEMA", "/responses/0", "invalid binary field"},
      {"binary field with token", kBinaryPackage, [](object& p) { RspField(p, 0, 2)["token"] = 0; },
       "BAD_SCHEMA", "/responses/0", "invalid binary field"},
      {"binary field into checksum", kBinaryPackage,
       [](object& p) { RspField(p, 0, 2)["offset"] = 6; }, "BAD_SCHEMA", "/responses/0",
       "binary field exceeds message/checksum"},
      {"binary field over length", kBinaryPackage,
       [](object& p) { RspField(p, 0, 2)["offset"] = 4; }, "BAD_SCHEMA", "/responses/0",
       "field overlaps another/length"},
      {"binary fields overlap", kBinaryPackage,
       [](object& p) {
         // Moves both fields so that their byte ranges share bytes, without touching the length
         // field or the checksum; the error is then the overlap rule rather than the bounds rule.
         RspField(p, 0, 2)["offset"] = 5;
         RspField(p, 0, 1)["offset"] = 6;
       },
       "BAD_SCHEMA", "/responses/0", "field overlaps another/length"},
      {"checksum start beyond coverage", kBinaryPackage,
       [](object& p) { p["framing"].at("checksum").as_object()["start"] = 7; }, "BAD_SCHEMA",
       "/responses/0", "invalid binary message size/checksum coverage"},
      {"timeout zero", kDelimiterPackage, [](object& p) { Cmd(p, 1)["timeoutMS"] = 0; },
       "BAD_SCHEMA", "/commands/1", "invalid command id/timeout/argument limit"},
      {"duplicate command id", kDelimiterPackage, [](object& p) { Cmd(p, 1)["id"] = "PING"; },
       "BAD_SCHEMA", "/commands/1", "invalid command id/timeout/argument limit"},
      {"argument min above max", kDelimiterPackage,
       [](object& p) { Cmd(p, 1)["args"].as_array()[0].as_object()["min"] = 4; }, "BAD_SCHEMA",
       "/commands/1", "invalid/duplicate argument"},
      {"both literal and source", kDelimiterPackage,
       [](object& p) { CmdField(p, 0, 0)["source"] = "seq"; }, "BAD_SCHEMA", "/commands/0",
       "request field requires exactly literal or source"},
      {"unsupported source", kDelimiterPackage,
       [](object& p) { CmdField(p, 1, 2)["source"] = "index"; }, "BAD_SCHEMA", "/commands/1",
       "unsupported source"},
      {"unknown argument source", kDelimiterPackage,
       [](object& p) { CmdField(p, 1, 2)["source"] = "arg:channel"; }, "BAD_SCHEMA", "/commands/1",
       "unknown argument source"},
      {"sequence from argument", kDelimiterPackage,
       [](object& p) { CmdField(p, 1, 1)["source"] = "arg:index"; }, "BAD_SCHEMA", "/commands/1",
       "sequence field must be numeric and dynamically sourced"},
      {"unused argument", kDelimiterPackage,
       [](object& p) {
         // Adds an argument that no request field uses as a source; every declared argument must
         // feed a field.
         Cmd(p, 1)["args"].as_array().push_back(J(R"({"name": "spare", "min": 0, "max": 1})"));
       },
       "BAD_SCHEMA", "/commands/1", "unused argument"},
      {"argument does not fit", kBinaryPackage,
       [](object& p) {
         // An argument range of 0..256 is one past what the one-byte uint field added below can
         // hold (0..255).
         Cmd(p, 0)["args"] = J(R"([{"name": "n", "min": 0, "max": 256}])");
         Cmd(p, 0)["fields"].as_array().push_back(J(
             R"({"name": "n", "kind": "uint", "offset": 5, "width": 1, "endian": "big",
                 "source": "arg:n"})"));
         // The message size grows to 8 alongside the new field, so the argument range is the check
         // that fails.
         Cmd(p, 0)["size"] = 8;
       },
       "BAD_SCHEMA", "/commands/0", "argument does not fit wire field"},
      {"second sequence field does not fit", kBinaryPackage,
       [](object& p) {
         // Sequence values up to 200 still fit the base uint8 correlation field, which the uint8
         // case shows rejects 256. The added signed one-byte field holds only -128..127, so 200
         // does not fit.
         p["sequence"].as_object()["max"] = 200;
         Cmd(p, 0)["fields"].as_array().push_back(J(
             R"({"name": "echo", "kind": "int", "offset": 5, "width": 1, "endian": "big",
                 "source": "seq"})"));
         // The message size is raised for the added field so that the sequence range is what gets
         // reported.
         Cmd(p, 0)["size"] = 8;
       },
       "BAD_SCHEMA", "/commands/0", "sequence does not fit wire field"},
      {"no responses", kDelimiterPackage, [](object& p) { Cmd(p, 0)["responses"] = array(); },
       "BAD_SCHEMA", "/commands/0", "responses required"},
      {"missing response", kDelimiterPackage,
       [](object& p) { Cmd(p, 0)["responses"] = J(R"(["ack", "nack"])"); }, "BAD_SCHEMA",
       "/commands/0", "missing/duplicate response reference"},
      {"repeated response", kDelimiterPackage,
       [](object& p) { Cmd(p, 0)["responses"] = J(R"(["ack", "ack"])"); }, "BAD_SCHEMA",
       "/commands/0", "missing/duplicate response reference"},
      {"guard field absent", kDelimiterPackage,
       [](object& p) { Cmd(p, 1)["successGuards"].as_array()[0].as_object()["field"] = "status"; },
       "BAD_SCHEMA", "/commands/1", "guard field/reference/value count invalid"},
      {"guard without values", kDelimiterPackage,
       [](object& p) { Cmd(p, 1)["successGuards"].as_array()[0].as_object()["oneOf"] = array(); },
       "BAD_SCHEMA", "/commands/1", "guard field/reference/value count invalid"},
      {"metric unit empty", kDelimiterPackage,
       [](object& p) { Cmd(p, 1)["metrics"].as_array()[0].as_object()["unit"] = ""; }, "BAD_SCHEMA",
       "/commands/1", "metric field/unit/series invalid"},
      {"only error responses", kDelimiterPackage,
       [](object& p) { Cmd(p, 0)["responses"] = J(R"(["err"])"); }, "BAD_SCHEMA", "/commands/0",
       "success response and bounded guards/metrics required"},
      {"overlapping commands", kDelimiterPackage,
       [](object& p) {
         // Command 1's token-0 literal becomes PING, the same selector as command 0. The extra
         // literal given to command 0 below does not make them disjoint, so one frame can match
         // both commands.
         CmdField(p, 1, 0)["literal"] = "PING";
         Cmd(p, 0)["fields"].as_array().push_back(
             J(R"({"name": "x", "kind": "text", "token": 2, "literal": "1"})"));
       },
       "AMBIGUOUS_RULE", "/commands", "overlapping command selectors"},
      {"overlapping responses", kDelimiterPackage,
       [](object& p) {
         // Response 1 takes response 0's token-0 literal and gains a free text field at token 3.
         // Their selectors then accept a common frame, which the compiler must report as
         // ambiguous.
         RspField(p, 1, 0)["literal"] = "ACK";
         Rsp(p, 1)["fields"].as_array().push_back(
             J(R"({"name": "value", "kind": "text", "token": 3})"));
       },
       "AMBIGUOUS_RULE", "/responses", "overlapping response selectors"},
      {"one state", kDelimiterPackage,
       [](object& p) { p["lifecycle"].as_object()["states"] = J(R"(["new"])"); }, "BAD_SCHEMA",
       "/lifecycle", "state/transition limit"},
      {"duplicate state", kDelimiterPackage,
       [](object& p) { p["lifecycle"].at("states").as_array().emplace_back("sent"); }, "BAD_SCHEMA",
       "/lifecycle", "invalid/duplicate state"},
      {"initial missing", kDelimiterPackage,
       [](object& p) { p["lifecycle"].as_object()["initial"] = "idle"; }, "BAD_SCHEMA",
       "/lifecycle", "initial state missing"},
      {"initial terminal", kDelimiterPackage,
       [](object& p) { p["lifecycle"].at("terminal").as_array().emplace_back("new"); },
       "BAD_SCHEMA", "/lifecycle", "invalid/duplicate terminal"},
      {"terminal with outgoing transition", kDelimiterPackage,
       [](object& p) {
         // Gives the terminal state "done" an outgoing transition; terminal states must have none.
         Transitions(p).push_back(J(R"({"from": "done", "event": "reset", "to": "unknown"})"));
       },
       "BAD_SCHEMA", "/lifecycle", "invalid or ambiguous transition"},
      {"repeated transition", kDelimiterPackage,
       [](object& p) {
         // The base lifecycle already has a transition from "sent" on "error", so this second one
         // makes the pair ambiguous.
         Transitions(p).push_back(J(R"({"from": "sent", "event": "error", "to": "unknown"})"));
       },
       "BAD_SCHEMA", "/lifecycle", "invalid or ambiguous transition"},
      {"unknown event", kDelimiterPackage,
       [](object& p) {
         // "retry" is not one of the request events the lifecycle accepts.
         Transitions(p).push_back(J(R"({"from": "sent", "event": "retry", "to": "sent"})"));
       },
       "BAD_SCHEMA", "/lifecycle", "invalid or ambiguous transition"},
      {"success into non-terminal", kDelimiterPackage,
       [](object& p) { Transitions(p)[2].as_object()["to"] = "pending"; }, "BAD_SCHEMA",
       "/lifecycle", "final event must enter terminal"},
      {"tx into terminal", kDelimiterPackage,
       [](object& p) { Transitions(p)[0].as_object()["to"] = "done"; }, "BAD_SCHEMA", "/lifecycle",
       "nonfinal event enters terminal"},
      {"no initial tx", kDelimiterPackage,
       [](object& p) { Transitions(p)[0].as_object()["event"] = "pending"; }, "BAD_SCHEMA",
       "/lifecycle", "initial tx transition required"},
      {"pending state without timeout", kDelimiterPackage,
       [](object& p) { DropTransition(p, "pending", "timeout"); }, "BAD_SCHEMA", "/lifecycle",
       "reachable state pending missing timeout transition"},
      {"sent state without pending", kDelimiterPackage,
       [](object& p) { DropTransition(p, "sent", "pending"); }, "BAD_SCHEMA", "/lifecycle",
       "reachable state sent missing pending transition"},
      {"observer without states", kDelimiterPackage,
       [](object& p) { p["observer"].as_object()["states"] = array(); }, "BAD_SCHEMA", "/observer",
       "observer state/transition limit"},
      {"observer duplicate state", kDelimiterPackage,
       [](object& p) { p["observer"].at("states").as_array().emplace_back("cold"); }, "BAD_SCHEMA",
       "/observer", "invalid observer state"},
      {"observer initial", kDelimiterPackage,
       [](object& p) { p["observer"].as_object()["initial"] = "warm"; }, "BAD_SCHEMA", "/observer",
       "observer initial missing"},
      {"observer unknown command", kDelimiterPackage,
       [](object& p) {
         // Points an observer transition at a command id that the package does not define.
         p["observer"].at("transitions").as_array()[0].as_object()["command"] = "RESET";
       },
       "BAD_SCHEMA", "/observer", "invalid/ambiguous observer transition"},
      {"observer timeout outcome", kDelimiterPackage,
       [](object& p) {
         // An observer transition may not fire on the timeout outcome.
         p["observer"].at("transitions").as_array()[0].as_object()["outcome"] = "timeout";
       },
       "BAD_SCHEMA", "/observer", "unsupported observer outcome"},
      {"strict reader shape", kDelimiterPackage, [](object& p) { Cmd(p, 1)["timeout"] = 5; },
       "BAD_SCHEMA", "", "/commands/1/timeout: unknown field"},
  };
  return cases;
}

// Every case must fail on its own rule alone: exactly one diagnostic shows the compiler stops at
// the first failure. SCOPED_TRACE names the case in any failure, and a failed ASSERT ends the
// whole loop.
TEST(CompileTest, EachRuleReportsItsFirstFailure) {
  for (const RuleCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Mutated parses the base text, runs the edit on the root object, and serialises the result
    // back to text for Compile.
    CompileResult r = Compile(Mutated(c.base, c.mutate));
    ASSERT_EQ(r.compiled, nullptr);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    const Diagnostic& d = r.diagnostics[0];
    EXPECT_EQ(d.severity, "error");
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.message, c.message);
  }
}

// Both bases must compile untouched, or every rule case above would be failing for a different
// reason.
TEST(CompileTest, BasePackagesCompile) {
  for (const char* base : {kBinaryPackage, kDelimiterPackage}) {
    CompileResult r = Compile(base);
    // The streamed message is evaluated only when the assertion fails, and that is exactly when
    // diagnostics[0] exists.
    ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics[0].message;
    ASSERT_NE(r.compiled, nullptr);
  }
}

// A mutation that must still compile, the counterpart of RuleCase without expected diagnostics.
struct Accepted {
  const char* name;
  const char* base;
  testing::Mutation mutate;
};

TEST(CompileTest, EdgesThatCompile) {
  const std::vector<Accepted> cases = {
      {"checksum capability on delimiter package", kDelimiterPackage,
       [](object& p) { p["capabilities"].as_array().emplace_back("checksum.crc16-modbus"); }},
      {"sequence 0..4095", kDelimiterPackage,
       [](object& p) {
         // 0..4095 is exactly 4096 values, the largest range accepted.
         p["sequence"].as_object()["min"] = 0;
         p["sequence"].as_object()["max"] = 4095;
       }},
      {"sequence 65000..65535", kDelimiterPackage,
       [](object& p) {
         // 65000..65535 is 536 values and ends at the largest uint16, so high bounds are allowed
         // while the range stays small.
         p["sequence"].as_object()["min"] = 65000;
         p["sequence"].as_object()["max"] = 65535;
       }},
      {"decimal literal 7", kDelimiterPackage,
       [](object& p) { RspField(p, 0, 1)["literal"] = "7"; }},
      {"no observer", kDelimiterPackage, [](object& p) { p.erase("observer"); }},
      {"PING and VERSION at token 0", kDelimiterPackage,
       [](object& p) {
         // Command 1 gets a distinct token-0 literal. Its arguments, its last field and its
         // metrics are removed with it, so no arg source or metric is left dangling and only the
         // selector change is tested.
         CmdField(p, 1, 0)["literal"] = "VERSION";
         Cmd(p, 1)["args"] = array();
         Cmd(p, 1)["fields"].as_array().pop_back();
         Cmd(p, 1)["metrics"] = array();
       }},
      {"text 5 and 05 separate", kDelimiterPackage,
       [](object& p) {
         // Both responses now start with ACK and differ only by the text literal at token 1. Text
         // compares bytes, so "5" and "05" never read the same frame.
         RspField(p, 1, 0)["literal"] = "ACK";
         RspField(p, 0, 1) =
             J(R"({"name": "code", "kind": "text", "token": 1, "literal": "5"})").as_object();
         Rsp(p, 1)["fields"].as_array()[1] =
             J(R"({"name": "code", "kind": "text", "token": 1, "literal": "05"})");
         Rsp(p, 1)["fields"].as_array().push_back(
             J(R"({"name": "value", "kind": "text", "token": 3})"));
       }},
      {"binary rules differ in one pinned byte", kBinaryPackage,
       [](object& p) {
         // Pushes a copy of response 0 as a second response with a new id. The copy differs only
         // in the literal of field 1, a single pinned byte, which is enough to keep the selectors
         // apart.
         p["responses"].as_array().push_back(p["responses"].as_array()[0]);
         Rsp(p, 1)["id"] = "other";
         RspField(p, 1, 1)["literal"] = "130";
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    CompileResult r = Compile(Mutated(c.base, c.mutate));
    // The diagnostic is read only on failure, when at least one exists.
    EXPECT_TRUE(r.diagnostics.empty()) << r.diagnostics[0].path << " " << r.diagnostics[0].message;
    EXPECT_NE(r.compiled, nullptr);
  }
}

TEST(CompileTest, SelectorsThatDoNotSeparate) {
  // A decimal "5" and a text "5" at the same token read the same frames.
  std::string text = Mutated(kDelimiterPackage, [](object& p) {
    // The same edit as the text "5"/"05" case, except that response 0 reads token 1 as decimal
    // "5". Decimal "5" and text "5" accept the same frame text, so the selectors overlap.
    RspField(p, 1, 0)["literal"] = "ACK";
    RspField(p, 0, 1) =
        J(R"({"name": "code", "kind": "decimal", "token": 1, "literal": "5"})").as_object();
    Rsp(p, 1)["fields"].as_array()[1] =
        J(R"({"name": "code", "kind": "text", "token": 1, "literal": "5"})");
    Rsp(p, 1)["fields"].as_array().push_back(J(R"({"name": "value", "kind": "text", "token": 3})"));
  });
  CompileResult r = Compile(text);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].message, "overlapping response selectors");

  // Same literal at token 0; the other literals sit at different positions.
  text = Mutated(kDelimiterPackage, [](object& p) {
    // Response 1 keeps ACK at token 0 and moves its code literal to token 2, where response 0 has
    // none. With no position pinned by both, a single frame can satisfy both rules.
    Rsp(p, 1)["fields"] = J(R"([{"name": "reply", "kind": "text", "token": 0, "literal": "ACK"},
        {"name": "seq", "kind": "decimal", "token": 1},
        {"name": "code", "kind": "decimal", "token": 2, "literal": "0"},
        {"name": "value", "kind": "text", "token": 3}])");
  });
  r = Compile(text);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].message, "overlapping response selectors");
}

TEST(CompileTest, SizeLimitCheckedBeforeParsing) {
  std::string doc = kDelimiterPackage;
  // 262144 bytes is 256 KiB. Trailing spaces keep the text valid JSON at exactly the limit, which
  // requires the base package to be shorter than that.
  std::string at_limit = doc + std::string(262144 - doc.size(), ' ');
  CompileResult r = Compile(at_limit);
  EXPECT_TRUE(r.diagnostics.empty());
  // One byte more fails at once, even though the bytes are not even JSON.
  std::string over(262145, '[');
  r = Compile(over);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "LIMIT_EXCEEDED");
  EXPECT_EQ(r.diagnostics[0].path, "");
  EXPECT_EQ(r.diagnostics[0].message, "package exceeds 256KiB");
}

TEST(CompileTest, StrictReaderFailuresBecomeOneDiagnostic) {
  // 70 nested arrays are well-formed JSON but exceed the reader's depth limit, so the reader's own
  // failure comes back as one LIMIT_EXCEEDED diagnostic.
  CompileResult r = Compile(std::string(70, '[') + std::string(70, ']'));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "LIMIT_EXCEEDED");
  EXPECT_EQ(r.diagnostics[0].message, "JSON depth/node limit exceeded");
  // "[]" parses but its root is not an object. The message starts with the empty root path
  // followed by ": ".
  r = Compile("[]");
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "BAD_SCHEMA");
  EXPECT_EQ(r.diagnostics[0].message, ": expected object");
}

// Hash is the SHA-256 of the exact input text, not of the parsed package. A trailing newline
// changes the hash even though both texts compile to the same commands.
TEST(CompileTest, HashIsOverTheExactBytes) {
  std::string a = kDelimiterPackage;
  std::string b = a + "\n";
  CompileResult ra = Compile(a), rb = Compile(b);
  ASSERT_TRUE(ra.compiled && rb.compiled);
  EXPECT_EQ(Hash(*ra.compiled), Sha256Hex(a));
  EXPECT_EQ(Hash(*rb.compiled), Sha256Hex(b));
  EXPECT_NE(Hash(*ra.compiled), Hash(*rb.compiled));
  // 64 lowercase hex digits encode the 32-byte SHA-256 digest.
  EXPECT_TRUE(IsLowerHex64(Hash(*ra.compiled)));
  EXPECT_EQ(ra.compiled->p.commands.size(), rb.compiled->p.commands.size());
}

TEST(CompileTest, TablesForTheRunner) {
  CompileResult r = Compile(kDelimiterPackage);
  ASSERT_TRUE(r.compiled);
  const Compiled& c = *r.compiled;
  // The delimiter package uses "#" as both the frame start and the frame end.
  EXPECT_EQ(c.start, "#");
  EXPECT_EQ(c.end, "#");
  // NextState returns a pointer to the target state name, or nullptr when no transition exists, as
  // for the terminal "done".
  ASSERT_NE(c.NextState("new", "tx"), nullptr);
  EXPECT_EQ(*c.NextState("new", "tx"), "sent");
  EXPECT_EQ(c.NextState("done", "tx"), nullptr);
  EXPECT_TRUE(c.terminal.count("unknown"));
  // ObserverNext is keyed by observer state, command id and outcome; a missing combination yields
  // nullptr.
  ASSERT_NE(c.ObserverNext("cold", "PING", "success"), nullptr);
  EXPECT_EQ(*c.ObserverNext("cold", "PING", "success"), "ready");
  EXPECT_EQ(c.ObserverNext("cold", "PING", "error"), nullptr);
  ASSERT_NE(c.FindCommand("GTEMP"), nullptr);
  // Indices, not names: command 1's sequence is its field 1, and its field 2 takes argument 0.
  EXPECT_EQ(c.command_rules[1].sequence_field, 1);
  EXPECT_EQ(c.command_rules[1].fields[2].arg, 0);
  EXPECT_EQ(c.response_rules[1].event, RequestEvent::kError);
  // The dense table is indexed by state index and by event cast to int. "new" moves to "sent" on
  // tx, so a value of 1 means "sent" is state index 1.
  EXPECT_EQ(c.next[c.initial_state][static_cast<int>(RequestEvent::kTx)], 1);
}

// Four threads each compile the same package 50 times to show Compile gives the same result on
// concurrent calls.
TEST(CompileTest, ConcurrentCompilesAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> hashes(4);
  for (int i = 0; i < 4; i++) {
    // Each thread writes only its own slot, hashes[i], so the threads never write to shared
    // storage.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; k++) {
        CompileResult r = Compile(kBinaryPackage);
        // A failed compile leaves the slot empty, which the check below reports as a mismatch.
        if (r.compiled) hashes[i] = Hash(*r.compiled);
      }
    });
  }
  // The threads are joined before the hashes are read, so every write is visible to the checks.
  for (auto& t : threads) t.join();
  for (const auto& h : hashes) EXPECT_EQ(h, Sha256Hex(kBinaryPackage));
}

}  // namespace
}  // namespace tw::protocol

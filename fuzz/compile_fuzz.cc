// Any bytes given to Compile yield either a compiled package or exactly one error diagnostic.
// A compiled package must encode every command (at the lowest sequence and argument values)
// into a frame that passes its checksum and decodes against the same rule, and its document,
// written again, must compile too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "protocol/codec.h"
#include "protocol/compile.h"
#include "protocol/limits.h"

using namespace tw::protocol;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CompileResult r = Compile(input);
  if (!r.compiled) {
    Check(r.diagnostics.size() == 1);
    Check(r.diagnostics[0].severity == "error");
    Check(!r.diagnostics[0].code.empty() && !r.diagnostics[0].message.empty());
    return 0;
  }
  Check(r.diagnostics.empty());
  const Compiled& c = *r.compiled;
  Check(c.hash.size() == 64);
  for (size_t i = 0; i < c.p.commands.size(); i++) {
    const Command& cmd = c.p.commands[i];
    std::map<std::string, int64_t> args;
    for (const Argument& a : cmd.args) args[a.name] = a.min;
    EncodeResult e = Encode(c, cmd.id, c.p.sequence.min, args);
    if (!e.diagnostics.empty()) {
      Check(e.diagnostics.size() == 1 && e.frame.empty());
      Check(e.diagnostics[0].message == "encoded frame exceeds declared limit");
      continue;
    }
    Check(static_cast<int64_t>(e.frame.size()) <= c.max_frame);
    Check(checkCRC(c, e.frame));
    FieldMap fields;
    Check(DecodeRule(c, e.frame, c.command_rules[i], &fields));
    Check(fields.size() == cmd.fields.size());
  }
  std::string again = tw::ToJson(c.p);
  if (again.size() <= kMaxPackageBytes) {
    CompileResult r2 = Compile(again);
    Check(r2.compiled != nullptr);
  }
  return 0;
}

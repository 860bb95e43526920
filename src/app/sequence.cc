/*
 * Reads, checks and writes instruction sequence files. decodeSequence is the single gate: it
 * parses the JSON, maps it into SequenceFile, requires version 1 with 1 to
 * kMaxSequenceInstructions instructions, and checks each instruction. File import, text import and
 * export all pass through it. encodeSequence decodes its own output, so it refuses any export that
 * import would reject. The App methods connect these functions to the dialogs.
 */
#include "app/sequence.h"

#include <boost/json/parse.hpp>

#include "app/app.h"
#include "base/files.h"

namespace tw::app {
namespace {

// number is 1-based: decodeSequence passes i + 1, so a bad first instruction reads "Instruction 1:
// invalid format". The range check on text length and delay runs before the enum-like string
// checks.
Status CheckInstruction(const core::SendRequest& r, size_t number) {
  std::string n = "Instruction " + std::to_string(number) + ": ";
  if (r.Text.size() > kMaxInstructionText || r.DelayMS < 0 || r.DelayMS > kMaxInstructionDelayMS)
    return Error(n + "text length or delay out of range");
  if (r.Format != "text" && r.Format != "hex") return Error(n + "invalid format");
  if (r.Encoding != "utf8" && r.Encoding != "ascii" && r.Encoding != "gbk")
    return Error(n + "invalid encoding");
  if (r.LineEnding != "none" && r.LineEnding != "lf" && r.LineEnding != "cr" &&
      r.LineEnding != "crlf")
    return Error(n + "invalid line ending");
  return {};
}

}  // namespace

Result<std::vector<core::SendRequest>> decodeSequence(std::string_view bytes) {
  // kMaxSequenceBytes is 1048576, which is the "1 MiB" in the message.
  if (bytes.size() > kMaxSequenceBytes) return Error("Sequence file exceeds 1 MiB");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(bytes, ec);  // trailing data is an error here
  if (ec) return Error("Invalid sequence file: " + ec.message());
  SequenceFile file;
  if (Status st = ReadJson(doc, file); !st.ok()) return Wrap("Invalid sequence file", st.error());
  if (file.Version != 1 || file.Instructions.empty() ||
      file.Instructions.size() > kMaxSequenceInstructions)
    return Error("Expected version=1 and 1\u20131000 instructions");
  for (size_t i = 0; i < file.Instructions.size(); ++i)
    if (Status st = CheckInstruction(file.Instructions[i], i + 1); !st.ok()) return st.error();
  return std::move(file.Instructions);
}

Result<std::vector<core::SendRequest>> readSequenceFile(const std::string& path) {
  // Asking for one byte over the limit lets an oversized file arrive as kMaxSequenceBytes + 1
  // bytes, so decodeSequence's size check refuses it.
  Result<std::string> bytes = ReadFileLimited(path, kMaxSequenceBytes + 1);
  if (!bytes.ok()) return bytes.error();
  return decodeSequence(*bytes);
}

Result<std::string> encodeSequence(const std::vector<core::SendRequest>& instructions) {
  // Round trip: the text is written with version 1 and two-space indent, then decoded again, so
  // bad instructions (for example a delay of -1) fail export with the same message as import.
  std::string text = ToJson(SequenceFile{1, instructions}, 2);
  if (auto back = decodeSequence(text); !back.ok()) return back.error();
  return text + "\n";
}

}  // namespace tw::app

namespace tw::app {

Result<std::optional<std::vector<core::SendRequest>>> App::ImportSequence() {
  Result<Dialogs*> d = dialogs();
  if (!d.ok()) return d.error();
  Result<std::string> path =
      (*d)->OpenFile(nativeText("importSequence"), {{nativeText("jsonSequence"), "*.json"}});
  if (!path.ok()) return path.error();
  // An empty path from the dialog is taken as no file chosen and yields an empty optional, not an
  // error.
  if (path->empty()) return std::optional<std::vector<core::SendRequest>>();
  Result<std::vector<core::SendRequest>> list = readSequenceFile(*path);
  if (!list.ok()) return list.error();
  return std::optional(std::move(*list));
}

Result<std::vector<core::SendRequest>> App::ImportSequenceText(const std::string& text) {
  return decodeSequence(text);
}

Result<std::string> App::ExportSequence(const std::vector<core::SendRequest>& instructions) {
  Result<std::string> text = encodeSequence(instructions);
  if (!text.ok()) return text.error();
  return saveThroughDialog("exportSequence", "instructions.json", "jsonSequence", "*.json", *text);
}

}  // namespace tw::app

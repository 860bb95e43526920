/*
 * Assembles the engine's capabilities document once. BuildCapabilities fills a DocValue tree with
 * the binary widths, the name lists, the version strings, numeric limits mostly taken from the
 * limits constants, and short prose notes, then renders it with DocText. Capabilities keeps that
 * text in a function-local static, so every call returns the same string.
 */
#include "protocol/capabilities.h"

#include "protocol/doc_value.h"
#include "protocol/limits.h"
#include "protocol/package.h"
#include "protocol/version.h"

namespace tw::protocol {
namespace {

std::string BuildCapabilities() {
  DocValue d;
  DocValue widths = DocValue::Array();
  // The binary field widths are listed here as the literals 1, 2 and 4 rather than taken from a
  // constant.
  for (int w : {1, 2, 4}) widths.items.push_back(DocValue::Int(w));
  d["binaryWidths"] = widths;
  d["capabilities"] = DocValue::Strings(kCapabilityNames);
  d["endian"] = DocValue::Strings(kEndians);
  d["engineVersion"] = DocValue::String(kEngineVersion);
  d["fieldKinds"] = DocValue::Strings(kFieldKinds);
  // l is a reference into d, so each limit set through it lands under the limits key of the
  // document.
  DocValue& l = d["limits"];
  l["bufferBytes"] = DocValue::Int(kBufferBytes);
  l["commands"] = DocValue::Int(kMaxRules);
  l["diagnostics"] = DocValue::Int(kMaxDiagnostics);
  l["events"] = DocValue::Int(kMaxEvents);
  l["fieldsPerMessage"] = DocValue::Int(kMaxFieldsPerMessage);
  l["frameBytes"] = DocValue::Int(kMaxFrameBytes);
  l["inputBytes"] = DocValue::Int(kMaxInputBytes);
  // jsonDepth and jsonNodes are literals here, unlike the other limits, which come from the limits
  // constants.
  l["jsonDepth"] = DocValue::Int(64);
  l["jsonNodes"] = DocValue::Int(100000);
  l["metrics"] = DocValue::Int(kMaxMeasurements);
  l["outputBytes"] = DocValue::Int(kMaxOutputBytes);
  l["packageBytes"] = DocValue::Int(kMaxPackageBytes);
  l["pending"] = DocValue::Int(kMaxPending);
  l["responses"] = DocValue::Int(kMaxRules);
  l["results"] = DocValue::Int(kMaxResults);
  l["runtimeTransitions"] = DocValue::Int(kMaxRuntimeTransitions);
  l["sequenceMax"] = DocValue::Int(kSequenceMax);
  l["sequenceRange"] = DocValue::Int(kSequenceRange);
  l["states"] = DocValue::Int(kMaxStates);
  l["transitions"] = DocValue::Int(kMaxTransitions);
  d["metrics"] = DocValue::String(
      "strict int64 field then finite scale/offset; args and source spans retained");
  d["observer"] = DocValue::String(
      "optional independent command/outcome-driven connection observer; no actions");
  d["requestEvents"] = DocValue::Strings(kRequestEvents);
  d["schemaVersion"] = DocValue::String(kSchemaVersion);
  d["sequenceReuse"] = DocValue::Strings(kSequenceReuse);
  d["time"] = DocValue::String(
      "integer virtual milliseconds 0..86400000; timeout at deadline precedes same-time input");
  d["unsupported"] = DocValue::Strings(std::initializer_list<std::string_view>{
      "I/O", "scripts", "regex", "arbitrary expressions", "dynamic modules", "automatic retry",
      "device transmission", "escaped delimiters", "unframed tails", "custom checksum algorithms"});
  return DocText(d);
}

}  // namespace

const std::string& Capabilities() {
  // C++ builds a function-local static exactly once, even when first calls race. Later calls only
  // return the reference.
  static const std::string doc = BuildCapabilities();
  return doc;
}

}  // namespace tw::protocol

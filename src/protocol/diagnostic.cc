#include "protocol/diagnostic.h"

namespace tw::protocol {

void WriteJson(JsonWriter& w, const Diagnostic& d) {
  w.BeginObject();
  if (!d.expected.empty()) w.Key("expected").Raw(d.expected);
  if (!d.actual.empty()) w.Key("actual").Raw(d.actual);
  if (!d.sourceRef.empty()) w.Key("sourceRef").String(d.sourceRef);
  w.Key("severity").String(d.severity);
  w.Key("code").String(d.code);
  w.Key("path").String(d.path);
  w.Key("message").String(d.message);
  if (!d.source.empty()) {
    w.Key("source");
    tw::WriteJson(w, d.source);
  }
  w.EndObject();
}

}  // namespace tw::protocol

#include "protocol/report.h"

#include <boost/json/value.hpp>

namespace tw::protocol {
namespace {

template <class T>
void Member(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  tw::WriteJson(w, v);
}

// The object at j, or a type error naming the path.
tw::Result<const boost::json::object*> ObjectAt(const boost::json::value& j,
                                                std::string_view path) {
  if (!j.is_object()) return json_detail::TypeError(path, "object");
  return &j.get_object();
}

// Reads key of o into out with the generic reader when present.
template <class T>
Status Read(const boost::json::object& o, std::string_view key, T& out, std::string_view path) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  using tw::ReadJson;
  return ReadJson(it->value(), out, json_detail::Sub(path, key));
}

void WriteValue(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(v.get_string());
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        WriteValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

// A value kept as its compact JSON text; null or absent leaves it empty.
void ReadRaw(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return;
  // Re-emitted through our writer so the text is in our own escaping and number forms.
  JsonWriter w;
  WriteValue(w, it->value());
  out = w.Take();
}

}  // namespace

void WriteJson(JsonWriter& w, const Result& r) {
  w.BeginObject();
  Member(w, "startedAtMS", r.startedAtMS);
  Member(w, "completedAtMS", r.completedAtMS);
  Member(w, "command", r.command);
  Member(w, "sequence", r.sequence);
  Member(w, "generation", r.generation);
  Member(w, "state", r.state);
  Member(w, "outcome", r.outcome);
  w.Key("fields");
  if (r.fieldsOmitted)
    w.Null();
  else
    tw::WriteJson(w, r.fields);
  Member(w, "requestSource", r.requestSource);
  Member(w, "responseSource", r.responseSource);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Report& r) {
  w.BeginObject();
  if (r.evictedResults) Member(w, "evictedResults", r.evictedResults);
  if (r.evictedMetrics) Member(w, "evictedMetrics", r.evictedMetrics);
  if (r.evictedDiagnostics) Member(w, "evictedDiagnostics", r.evictedDiagnostics);
  Member(w, "observerState", r.observerState);
  Member(w, "engineVersion", r.engineVersion);
  Member(w, "packageHash", r.packageHash);
  Member(w, "status", r.status);
  Member(w, "oracle", r.oracle);
  w.Key("results");
  if (r.detailsOmitted) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Result& x : r.results) WriteJson(w, x);
    w.EndArray();
  }
  w.Key("metrics");
  if (r.detailsOmitted)
    w.Null();
  else
    tw::WriteJson(w, r.metrics);
  w.Key("diagnostics");
  w.BeginArray();
  for (const Diagnostic& d : r.diagnostics) WriteJson(w, d);
  w.EndArray();
  Member(w, "usage", r.usage);
  w.EndObject();
}

std::string ReportJson(const Report& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

Status ReadJson(const boost::json::value& j, Diagnostic& out, std::string_view path) {
  out = Diagnostic{};
  if (j.is_null()) return {};
  auto o = ObjectAt(j, path);
  if (!o.ok()) return o.status();
  const boost::json::object& obj = **o;
  ReadRaw(obj, "expected", out.expected);
  ReadRaw(obj, "actual", out.actual);
  for (auto [key, member] : {std::pair<std::string_view, std::string*>{"sourceRef", &out.sourceRef},
                             {"severity", &out.severity},
                             {"code", &out.code},
                             {"path", &out.path},
                             {"message", &out.message}}) {
    if (Status s = Read(obj, key, *member, path); !s.ok()) return s;
  }
  return Read(obj, "source", out.source, path);
}

Status ReadJson(const boost::json::value& j, Result& out, std::string_view path) {
  out = Result{};
  if (j.is_null()) return {};
  auto o = ObjectAt(j, path);
  if (!o.ok()) return o.status();
  const boost::json::object& obj = **o;
  Status s;
  if (!(s = Read(obj, "startedAtMS", out.startedAtMS, path)).ok() ||
      !(s = Read(obj, "completedAtMS", out.completedAtMS, path)).ok() ||
      !(s = Read(obj, "command", out.command, path)).ok() ||
      !(s = Read(obj, "sequence", out.sequence, path)).ok() ||
      !(s = Read(obj, "generation", out.generation, path)).ok() ||
      !(s = Read(obj, "state", out.state, path)).ok() ||
      !(s = Read(obj, "outcome", out.outcome, path)).ok())
    return s;
  if (auto it = obj.find("fields"); it != obj.end() && it->value().is_null())
    out.fieldsOmitted = true;
  else if (!(s = Read(obj, "fields", out.fields, path)).ok())
    return s;
  if (!(s = Read(obj, "requestSource", out.requestSource, path)).ok()) return s;
  return Read(obj, "responseSource", out.responseSource, path);
}

Status ReadJson(const boost::json::value& j, Report& out, std::string_view path) {
  out = Report{};
  if (j.is_null()) return {};
  auto o = ObjectAt(j, path);
  if (!o.ok()) return o.status();
  const boost::json::object& obj = **o;
  Status s;
  if (!(s = Read(obj, "evictedResults", out.evictedResults, path)).ok() ||
      !(s = Read(obj, "evictedMetrics", out.evictedMetrics, path)).ok() ||
      !(s = Read(obj, "evictedDiagnostics", out.evictedDiagnostics, path)).ok() ||
      !(s = Read(obj, "observerState", out.observerState, path)).ok() ||
      !(s = Read(obj, "engineVersion", out.engineVersion, path)).ok() ||
      !(s = Read(obj, "packageHash", out.packageHash, path)).ok() ||
      !(s = Read(obj, "status", out.status, path)).ok() ||
      !(s = Read(obj, "oracle", out.oracle, path)).ok())
    return s;
  auto results = obj.find("results");
  auto metrics = obj.find("metrics");
  out.detailsOmitted = (results != obj.end() && results->value().is_null()) ||
                       (metrics != obj.end() && metrics->value().is_null());
  if (!(s = Read(obj, "results", out.results, path)).ok() ||
      !(s = Read(obj, "metrics", out.metrics, path)).ok() ||
      !(s = Read(obj, "diagnostics", out.diagnostics, path)).ok())
    return s;
  return Read(obj, "usage", out.usage, path);
}

}  // namespace tw::protocol

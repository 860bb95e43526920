/*
 * Forwards JSON writing and reading of Result and Report to the generic tw templates, so the JSON
 * shapes follow the JsonFields tables in report.h.
 */
#include "protocol/report.h"

namespace tw::protocol {

// Qualified with tw:: so the call reaches the generic template rather than these same-named
// overloads.
void WriteJson(JsonWriter& w, const Result& r) { tw::WriteJson<Result>(w, r); }
void WriteJson(JsonWriter& w, const Report& r) { tw::WriteJson<Report>(w, r); }

std::string ReportJson(const Report& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

Status ReadJson(const boost::json::value& j, Result& out, std::string_view path) {
  return tw::ReadJson<Result>(j, out, path);
}

Status ReadJson(const boost::json::value& j, Report& out, std::string_view path) {
  return tw::ReadJson<Report>(j, out, path);
}

}  // namespace tw::protocol

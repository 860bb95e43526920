/*
 * Routes Diagnostic JSON reading and writing to the generic serializers driven by the JsonFields
 * table.
 */
#include "protocol/diagnostic.h"

namespace tw::protocol {

void WriteJson(JsonWriter& w, const Diagnostic& d) { tw::WriteJson<Diagnostic>(w, d); }

Status ReadJson(const boost::json::value& j, Diagnostic& out, std::string_view path) {
  return tw::ReadJson<Diagnostic>(j, out, path);
}

}  // namespace tw::protocol

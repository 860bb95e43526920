/*
 * Walks a parsed value recursively and emits each kind through the matching JsonWriter call, so
 * arrays and objects are rewritten in the writer's own escaping and number forms.
 */
#include "base/json_fields.h"

namespace tw {

void WriteJsonValue(JsonWriter& w, const boost::json::value& v) {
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
      for (const auto& e : v.get_array()) WriteJsonValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      // Members are written in the order the object holds them.
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        WriteJsonValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

}  // namespace tw

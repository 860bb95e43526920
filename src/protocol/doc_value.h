// A small JSON value whose objects keep their keys in ascending byte order, for the published
// self-description documents.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace tw::protocol {

// One tagged node: only the member that matches kind is meaningful, and a default-constructed
// value is an empty object.
struct DocValue {
  enum class Kind { kString, kInt, kBool, kArray, kObject };
  Kind kind = Kind::kObject;
  std::string str;
  int64_t num = 0;
  bool boolean = false;
  std::vector<DocValue> items;
  // std::map keeps object keys in ascending byte order, and WriteDoc emits them in that order.
  std::map<std::string, DocValue> members;

  static DocValue String(std::string_view s) {
    DocValue v;
    v.kind = Kind::kString;
    v.str = s;
    return v;
  }
  static DocValue Int(int64_t n) {
    DocValue v;
    v.kind = Kind::kInt;
    v.num = n;
    return v;
  }
  static DocValue Bool(bool b) {
    DocValue v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static DocValue Array() {
    DocValue v;
    v.kind = Kind::kArray;
    return v;
  }
  // Builds a string array from any range whose elements convert to std::string_view, copying each
  // element.
  template <class Range>
  static DocValue Strings(const Range& r) {
    DocValue v = Array();
    for (std::string_view s : r) v.items.push_back(String(s));
    return v;
  }
  static DocValue Object() { return DocValue(); }

  // Inserts a default member, an empty object, when key is new; it never changes this value's
  // kind, so use it only on objects.
  DocValue& operator[](const std::string& key) { return members[key]; }
};

// Recurses once per nesting level; only the member matching kind is written, and the others are
// ignored.
inline void WriteDoc(JsonWriter& w, const DocValue& v) {
  switch (v.kind) {
    case DocValue::Kind::kString:
      w.String(v.str);
      break;
    case DocValue::Kind::kInt:
      w.Int(v.num);
      break;
    case DocValue::Kind::kBool:
      w.Bool(v.boolean);
      break;
    case DocValue::Kind::kArray:
      w.BeginArray();
      for (const DocValue& e : v.items) WriteDoc(w, e);
      w.EndArray();
      break;
    case DocValue::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : v.members) {
        w.Key(k);
        WriteDoc(w, e);
      }
      w.EndObject();
      break;
  }
}

// Two-space indentation, one array element per line, no trailing line break.
inline std::string DocText(const DocValue& v) {
  JsonWriter w(2);
  WriteDoc(w, v);
  return w.Take();
}

}  // namespace tw::protocol

// Records that travel as JSON declare their keys once, in order, next to the struct:
//
//   constexpr auto JsonFields(const Port*) { return std::make_tuple(Field("name", &Port::Name)); }
//
// The declaration (found by argument-dependent lookup) drives both WriteJson and the
// lenient ReadJson used for bound-method arguments and stored records: absent keys keep zero
// values, unknown keys are ignored, a value of the wrong type is an error. ReadJson reads
// values parsed by ParseJson (base/json_parse.h), whose numbers are exact; never
// boost::json::parse.
//
// A member whose value a flag of the record stands in for is declared with NullWhen:
//
//   Field("fields", &Result::fields).NullWhen(&Result::fieldsOmitted)
//
// It is written as null while the flag is set, and reading null sets the flag.
#pragma once

#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace tw {

enum FieldFlag : unsigned {
  kPlain = 0,
  kOmitEmpty = 1,  // left out when the value is empty, zero or false
  kRequired = 2,   // strict readers: must be present
  // A std::string member holding compact JSON text: written as it is; read back as the
  // value's compact text in our writer's forms (empty for null).
  kRawJson = 4,
};

template <class C, class M>
struct FieldDecl {
  std::string_view key;
  M C::*member;
  unsigned flags;
  bool C::*nullWhen = nullptr;

  constexpr FieldDecl NullWhen(bool C::*flag) const {
    FieldDecl f = *this;
    f.nullWhen = flag;
    return f;
  }
};

template <class C, class M>
constexpr FieldDecl<C, M> Field(std::string_view key, M C::*member, unsigned flags = kPlain) {
  return {key, member, flags};
}

template <class T>
concept JsonRecord = requires(const T* p) {
  JsonFields(p);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool JsonIsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return false;
}

// Writes a parsed value in our writer's escaping and number forms.
void WriteJsonValue(JsonWriter& w, const boost::json::value& v);

template <class T>
void WriteJson(JsonWriter& w, const T& v);

namespace json_detail {
// One declared member of record v: its key and value, or nothing when it is left out.
template <class T, class F>
void WriteField(JsonWriter& w, const T& v, const F& f) {
  const auto& m = v.*(f.member);
  if ((f.flags & kOmitEmpty) && JsonIsEmpty(m)) return;
  w.Key(f.key);
  if (f.nullWhen && v.*(f.nullWhen)) {
    w.Null();
    return;
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
    if (f.flags & kRawJson) {
      w.Raw(m);
      return;
    }
  }
  WriteJson(w, m);
}
}  // namespace json_detail

template <class T>
void WriteJson(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      WriteJson(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJson(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteJson(w, e);
    }
    w.EndObject();
  } else {
    static_assert(JsonRecord<T>, "type has no JSON declaration");
    w.BeginObject();
    std::apply([&](const auto&... f) { (json_detail::WriteField(w, v, f), ...); },
               JsonFields(static_cast<const T*>(nullptr)));
    w.EndObject();
  }
}

template <class T>
std::string ToJson(const T& v, int indent = 0) {
  JsonWriter w(indent);
  WriteJson(w, v);
  return w.Take();
}

namespace json_detail {
inline Error TypeError(std::string_view path, std::string_view want) {
  std::string m = "cannot decode ";
  m += path.empty() ? std::string("value") : std::string(path);
  m += ": expected ";
  m += want;
  return Error(std::move(m));
}
inline std::string Sub(std::string_view path, std::string_view key) {
  std::string p(path);
  if (!p.empty()) p += '.';
  p += key;
  return p;
}
}  // namespace json_detail

template <class T>
Status ReadJson(const boost::json::value& j, T& out, std::string_view path = {});

namespace json_detail {
// The value j of one declared member of record out.
template <class T, class F>
Status ReadField(const boost::json::value& j, T& out, const F& f, std::string_view path) {
  auto& m = out.*(f.member);
  if (f.nullWhen && j.is_null()) out.*(f.nullWhen) = true;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
    if (f.flags & kRawJson) {
      m.clear();
      if (!j.is_null()) {
        JsonWriter w;
        WriteJsonValue(w, j);
        m = w.Take();
      }
      return {};
    }
  }
  return ReadJson(j, m, Sub(path, f.key));
}
}  // namespace json_detail

template <class T>
Status ReadJson(const boost::json::value& j, T& out, std::string_view path) {
  using namespace json_detail;
  if (j.is_null()) {
    out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return TypeError(path, "boolean");
    out = j.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_double() && j.get_double() == 0 && std::signbit(j.get_double())) {
      out = 0;  // "-0", which ParseJson keeps as a double
    } else if (j.is_int64()) {
      int64_t x = j.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
          return TypeError(path, "integer in range");
      } else {
        if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max())
          return TypeError(path, "unsigned integer in range");
      }
      out = static_cast<T>(x);
    } else if (j.is_uint64()) {
      uint64_t x = j.get_uint64();
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return TypeError(path, "integer in range");
      out = static_cast<T>(x);
    } else {
      return TypeError(path, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Exact for values read by ParseJson: its doubles come from the literal text, and an
    // integer converts to the double nearest to it, which is the one nearest to its text.
    if (j.is_double())
      out = j.get_double();
    else if (j.is_int64())
      out = static_cast<double>(j.get_int64());
    else if (j.is_uint64())
      out = static_cast<double>(j.get_uint64());
    else
      return TypeError(path, "number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(path, "string");
    out.assign(j.get_string().data(), j.get_string().size());
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (Status s = ReadJson(j, v, path); !s.ok()) return s;
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(path, "array");
    const auto& a = j.get_array();
    out.clear();
    out.resize(a.size());
    for (size_t i = 0; i < a.size(); i++) {
      if (Status s = ReadJson(a[i], out[i], Sub(path, std::to_string(i))); !s.ok()) return s;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return TypeError(path, "object");
    out.clear();
    for (const auto& kv : j.get_object()) {
      std::string k(kv.key());
      if (Status s = ReadJson(kv.value(), out[k], Sub(path, k)); !s.ok()) return s;
    }
  } else {
    static_assert(JsonRecord<T>, "type has no JSON declaration");
    if (!j.is_object()) return TypeError(path, "object");
    const auto& o = j.get_object();
    out = T{};
    Status st;
    std::apply(
        [&](const auto&... f) {
          (void)((st.ok() &&
                  [&] {
                    auto it = o.find(f.key);
                    if (it != o.end()) st = ReadField(it->value(), out, f, path);
                    return st.ok();
                  }()) &&
                 ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    return st;
  }
  return {};
}

}  // namespace tw

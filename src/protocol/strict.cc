/*
 * Implements the strict JSON reader in two passes over a token tree that ReadJsonTree builds after
 * a UTF-8 check. Shape walks the tree against each record's JsonFields declarations and checks
 * JSON kinds, required members, kNotNull flags and unknown keys, naming the failing spot as a
 * slash path. Decode then fills the target and parses numbers as exact int64, uint64 or double.
 * Both passes step through a container's children by jumping from each child to its end index.
 * StrictRead resets the target before decoding, so members absent from the input keep their
 * default values.
 */
#include "protocol/strict.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_parse.h"
#include "base/utf8.h"
#include "protocol/json_tree.h"

namespace tw::protocol {
namespace {

constexpr uint32_t kAbsent = UINT32_MAX;

uint32_t FindMember(const JsonTree& t, uint32_t obj, std::string_view key) {
  // Each step jumps over the child's whole subtree through its end index. The first member with
  // the key is returned, and kAbsent means the key is not present.
  for (uint32_t c = obj + 1; c < t[obj].end; c = t[c].end)
    if (t.Key(t[c]) == key) return c;
  return kAbsent;
}

// Appends "/key" or "/index" to a path and takes it off again when it goes out of scope.
class PathPush {
 public:
  // The path is restored in the destructor. For example, with path "/commands", a push of index 2
  // yields "/commands/2" and returns it to "/commands" when the scope ends.
  PathPush(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    path_ += '/';
    path_ += key;
  }
  PathPush(std::string& path, size_t index) : path_(path), size_(path.size()) {
    path_ += '/';
    path_ += std::to_string(index);
  }
  ~PathPush() { path_.resize(size_); }

 private:
  std::string& path_;
  size_t size_;
};

Error At(const std::string& path, std::string_view what) {
  std::string m = path;
  m += ": ";
  m += what;
  return Error(std::move(m));
}

// Walks the token-pass tree against a record's declared members (the shape pass).
class Shape {
 public:
  explicit Shape(const JsonTree& t) : t_(t) {}

  template <class T>
  Status Check(uint32_t i) {
    const JsonNode& n = t_[i];
    // Shape checks only the JSON kind here; exact integer form and range are checked by Decode.
    if constexpr (std::is_arithmetic_v<T>) {
      if (n.kind != JsonKind::kNumber) return At(path_, "expected number");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind != JsonKind::kString) return At(path_, "expected string");
    } else if constexpr (IsVector<T>::value) {
      if (n.kind != JsonKind::kArray) return At(path_, "expected non-null array");
      size_t index = 0;
      for (uint32_t c = i + 1; c < n.end; c = t_[c].end, index++) {
        PathPush push(path_, index);
        if (Status s = Check<typename T::value_type>(c); !s.ok()) return s;
      }
    } else if constexpr (IsStringMap<T>::value) {
      // The values of a string map are not shape-checked here; Decode checks their kinds as it
      // reads them.
      if (n.kind != JsonKind::kObject) return At(path_, "expected object");
    } else {
      static_assert(JsonRecord<T>, "record without a JSON declaration");
      if (n.kind != JsonKind::kObject) return At(path_, "expected object");
      Status st;
      auto fields = JsonFields(static_cast<const T*>(nullptr));
      // The fold calls Member only while st is still ok, so the first failing member ends the
      // checks and its error is returned.
      std::apply([&](const auto&... f) { ((st.ok() ? (st = Member(i, f), 0) : 0), ...); }, fields);
      if (!st.ok()) return st;
      for (uint32_t c = i + 1; c < n.end; c = t_[c].end) {
        std::string_view key = t_.Key(t_[c]);
        // Unknown keys are looked for only after every declared member has passed, so a missing
        // required field is reported before a stray key.
        bool known = std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, fields);
        if (!known) {
          PathPush push(path_, key);
          return At(path_, "unknown field");
        }
      }
    }
    return {};
  }

 private:
  template <class C, class M>
  Status Member(uint32_t obj, const FieldDecl<C, M>& f) {
    uint32_t c = FindMember(t_, obj, f.key);
    PathPush push(path_, f.key);
    if (c == kAbsent) {
      if (f.flags & kRequired) return At(path_, "required field missing");
      return {};
    }
    if constexpr (IsOptional<M>::value) {
      // A member flagged kNotNull rejects null here with its own message. Any other value goes on
      // to the value type's kind check.
      if ((f.flags & kNotNull) && t_[c].kind == JsonKind::kNull)
        return At(path_, "null is not supported");
      return Check<typename M::value_type>(c);
    } else {
      return Check<M>(c);
    }
  }

  const JsonTree& t_;
  std::string path_;
};

// The typed decode: fills the target from a tree that passed the shape pass.
class Decode {
 public:
  explicit Decode(const JsonTree& t) : t_(t) {}

  template <class T>
  Status Read(uint32_t i, T& out) {
    const JsonNode& n = t_[i];
    if constexpr (std::is_integral_v<T>) {
      // Only int64 and uint64 members compile, so a narrower integral member is caught at build
      // time.
      static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>);
      constexpr const char* kName = std::is_signed_v<T> ? "int64" : "uint64";
      if (n.kind != JsonKind::kNumber) return Cannot(n, kName);
      std::string_view s = t_.Text(n);
      // Fraction and exponent forms are refused even when their value is whole, so 1.0 and 1e3 do
      // not decode as integers.
      if (s.find_first_of(".eE") != std::string_view::npos) return Cannot(n, kName);
      if (std::is_unsigned_v<T> && s[0] == '-') return Cannot(n, kName);
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      // Overflow or trailing text fails. For example, 9223372036854775808 into int64 gives
      // result_out_of_range.
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Cannot(n, kName);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (n.kind != JsonKind::kNumber) return Cannot(n, "float64");
      std::string_view s = t_.Text(n);
      double v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      // Only an out-of-range result that JsonNumberMagnitude reports as negative is taken as zero,
      // with the input's sign kept. Every other parse failure is an error.
      if (r.ec == std::errc::result_out_of_range && JsonNumberMagnitude(s) < 0) {
        v = s[0] == '-' ? -0.0 : 0.0;  // underflow reads as zero
      } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return Cannot(n, "float64");
      }
      out = v;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind != JsonKind::kString) return Cannot(n, "string");
      out.assign(t_.Text(n));
    } else if constexpr (IsOptional<T>::value) {
      if (Status s = Read(i, out.emplace()); !s.ok()) return s;
    } else if constexpr (IsVector<T>::value) {
      if (n.kind != JsonKind::kArray) return Cannot(n, "array");
      out.clear();
      // The vector is sized from the node's child count up front, and index moves in step with the
      // child walk.
      out.resize(n.count);
      size_t index = 0;
      for (uint32_t c = i + 1; c < n.end; c = t_[c].end, index++) {
        PathPush push(path_, index);
        if (Status s = Read(c, out[index]); !s.ok()) return s;
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (n.kind != JsonKind::kObject) return Cannot(n, "object");
      out.clear();
      for (uint32_t c = i + 1; c < n.end; c = t_[c].end) {
        std::string_view key = t_.Key(t_[c]);
        PathPush push(path_, key);
        // Entries are created through operator[] as they are read.
        if (Status s = Read(c, out[std::string(key)]); !s.ok()) return s;
      }
    } else {
      if (n.kind != JsonKind::kObject) return Cannot(n, "object");
      Status st;
      std::apply(
          [&](const auto&... f) { ((st.ok() ? (st = Member(i, f, out.*(f.member)), 0) : 0), ...); },
          JsonFields(static_cast<const T*>(nullptr)));
      return st;
    }
    return {};
  }

 private:
  template <class F, class M>
  Status Member(uint32_t obj, const F& f, M& out) {
    uint32_t c = FindMember(t_, obj, f.key);
    // An absent member is skipped and keeps the value set by the reset in StrictRead.
    if (c == kAbsent) return {};
    PathPush push(path_, f.key);
    return Read(c, out);
  }

  Error Cannot(const JsonNode& n, std::string_view type) {
    std::string what = "cannot decode ";
    switch (n.kind) {
      case JsonKind::kNumber:
        what += "number ";
        what += t_.Text(n);
        break;
      case JsonKind::kString:
        what += "string";
        break;
      case JsonKind::kNull:
        what += "null";
        break;
      case JsonKind::kTrue:
      case JsonKind::kFalse:
        what += "boolean";
        break;
      case JsonKind::kArray:
        what += "array";
        break;
      case JsonKind::kObject:
        what += "object";
        break;
    }
    what += " into ";
    what += type;
    return At(path_, what);
  }

  const JsonTree& t_;
  std::string path_;
};

template <class T>
Status StrictRead(std::string_view data, T& out) {
  if (!ValidUtf8(data)) return Error(kInvalidUtf8Message);
  JsonTree tree;
  if (Status s = ReadJsonTree(data, tree); !s.ok()) return s;
  if (Status s = Shape(tree).Check<T>(0); !s.ok()) return s;
  // The target is reset only after both tree building and the shape pass have succeeded.
  out = T{};
  return Decode(tree).Read(0, out);
}

}  // namespace

Status strict(std::string_view data, Package& out) { return StrictRead(data, out); }
Status strict(std::string_view data, FixtureSet& out) { return StrictRead(data, out); }

}  // namespace tw::protocol

// A small JSON writer producing the exact text our files, exports and hashes depend on:
// HTML-safe escapes, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, shortest
// round-trip numbers, compact or indented by two spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back to the same double. Non-finite values,
// which JSON cannot hold, are written as null.
void AppendJsonDouble(std::string& out, double v);

class JsonWriter {
 public:
  // indent 0 writes compact JSON; a positive indent writes one member per line.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts text that is already one JSON value (written by this writer, compact).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  int indent_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

}  // namespace tw

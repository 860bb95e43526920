// Exact sizes of the compact JSON the writer produces for the records the runner charges,
// computed without writing them: charging happens for every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/report.h"

namespace tw::protocol {

size_t JsonStringSize(std::string_view s);
size_t JsonSize(const Result& r);
size_t JsonSize(const Diagnostic& d);
size_t JsonSize(const std::vector<Span>& spans);
size_t JsonSize(const std::vector<Measurement>& m);
size_t JsonSize(const std::map<std::string, std::string>& fields);
// A Measurement's size when the JSON sizes of its strings are known: command, unit, series,
// and every argument name with its colon; value_size is the size of its "value".
size_t MeasurementJsonSize(const Measurement& m, size_t strings, size_t value_size);

// The JSON size of a double, remembering recent values: a device's readings repeat, and
// writing the shortest form of a double costs more than sizing the rest of a measurement.
class DoubleSizeCache {
 public:
  size_t Size(double v);

 private:
  struct Entry {
    uint64_t bits = 0;
    uint32_t size = 0;  // 0: empty
  };
  // Two ways per set; a miss replaces the way not used last.
  std::array<Entry, 512> entries_{};
  std::array<uint8_t, 256> last_{};
};

}  // namespace tw::protocol

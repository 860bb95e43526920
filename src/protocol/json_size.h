// Exact sizes of the compact JSON the writer produces for the records the runner charges,
// computed without writing them: charging happens for every frame.
#pragma once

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
// and every argument name with its colon.
size_t MeasurementJsonSize(const Measurement& m, size_t strings);

}  // namespace tw::protocol

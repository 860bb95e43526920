// The protocol package document: the records an author writes, in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/record_decl.h"

namespace tw::protocol {

// Names of the engine features a package may declare, sorted.
inline constexpr std::string_view kCapabilityNames[] = {
    "checksum.crc16-modbus", "fields.binary", "fields.tokens", "framing.delimiter",
    "framing.length",        "fsm",           "sequence"};
// Allowed values published through JsonEnums for Framing's kind.
inline constexpr std::string_view kFramingKinds[] = {"delimiter", "length"};
inline constexpr std::string_view kFieldKinds[] = {"text", "decimal", "int", "uint"};
inline constexpr std::string_view kEndians[] = {"little", "big"};
inline constexpr std::string_view kSequenceReuse[] = {"never", "completed"};
inline constexpr std::string_view kResponseEvents[] = {"pending", "success", "error"};
// Lifecycle Transition events; the response events are a subset of these.
inline constexpr std::string_view kRequestEvents[] = {"tx",    "pending", "success",
                                                      "error", "timeout", "reset"};
// Outcomes allowed in observer transitions.
inline constexpr std::string_view kObserverOutcomes[] = {"pending", "success", "error", "unknown"};
inline constexpr std::string_view kChecksumAlgorithms[] = {"crc16-modbus"};

struct Length {
  int64_t offset = 0;
  int64_t width = 0;
  std::string endian;
  int64_t base = 0;
};
// tw::Field is qualified throughout, because once the struct Field below is declared it hides the
// function template inside this namespace.
constexpr auto JsonFields(const Length*) {
  return std::make_tuple(tw::Field("offset", &Length::offset, kRequired),
                         tw::Field("width", &Length::width, kRequired),
                         tw::Field("endian", &Length::endian, kRequired),
                         tw::Field("base", &Length::base, kRequired));
}

struct Checksum {
  std::string algorithm;
  int64_t start = 0;
  int64_t end = 0;
  std::string endian;
};
// All four members are required; only algorithm has a declared value list.
constexpr auto JsonFields(const Checksum*) {
  return std::make_tuple(tw::Field("algorithm", &Checksum::algorithm, kRequired),
                         tw::Field("start", &Checksum::start, kRequired),
                         tw::Field("end", &Checksum::end, kRequired),
                         tw::Field("endian", &Checksum::endian, kRequired));
}
constexpr auto JsonEnums(const Checksum*) {
  return std::array{EnumDecl{"algorithm", kChecksumAlgorithms}};
}

struct Framing {
  std::string kind;
  std::string startHex;
  std::string endHex;
  std::string separator;
  int64_t maxFrame = 0;
  std::optional<Length> length;
  std::optional<Checksum> checksum;
};
// length and checksum may be omitted but never given as null; the other five members are required.
constexpr auto JsonFields(const Framing*) {
  return std::make_tuple(tw::Field("kind", &Framing::kind, kRequired),
                         tw::Field("startHex", &Framing::startHex, kRequired),
                         tw::Field("endHex", &Framing::endHex, kRequired),
                         tw::Field("separator", &Framing::separator, kRequired),
                         tw::Field("maxFrame", &Framing::maxFrame, kRequired),
                         tw::Field("length", &Framing::length, kOmitEmpty | kNotNull),
                         tw::Field("checksum", &Framing::checksum, kOmitEmpty | kNotNull));
}
constexpr auto JsonEnums(const Framing*) { return std::array{EnumDecl{"kind", kFramingKinds}}; }

struct Sequence {
  std::string field;
  int64_t min = 0;
  int64_t max = 0;
  std::string reuse;
};
// min and max are read as plain integers; this declaration imposes no order between them.
constexpr auto JsonFields(const Sequence*) {
  return std::make_tuple(
      tw::Field("field", &Sequence::field, kRequired), tw::Field("min", &Sequence::min, kRequired),
      tw::Field("max", &Sequence::max, kRequired), tw::Field("reuse", &Sequence::reuse, kRequired));
}
constexpr auto JsonEnums(const Sequence*) { return std::array{EnumDecl{"reuse", kSequenceReuse}}; }

struct Transition {
  std::string from;
  std::string event;
  std::string to;
};
// Only event is checked against a list (kRequestEvents). from and to are free strings here.
constexpr auto JsonFields(const Transition*) {
  return std::make_tuple(tw::Field("from", &Transition::from, kRequired),
                         tw::Field("event", &Transition::event, kRequired),
                         tw::Field("to", &Transition::to, kRequired));
}
constexpr auto JsonEnums(const Transition*) {
  return std::array{EnumDecl{"event", kRequestEvents}};
}

struct Lifecycle {
  std::string initial;
  std::vector<std::string> states;
  std::vector<std::string> terminal;
  std::vector<Transition> transitions;
};
// Every member is required, including the three lists, which may still be empty arrays.
constexpr auto JsonFields(const Lifecycle*) {
  return std::make_tuple(tw::Field("initial", &Lifecycle::initial, kRequired),
                         tw::Field("states", &Lifecycle::states, kRequired),
                         tw::Field("terminal", &Lifecycle::terminal, kRequired),
                         tw::Field("transitions", &Lifecycle::transitions, kRequired));
}

struct ObservationTransition {
  std::string from;
  std::string command;
  std::string outcome;
  std::string to;
};
constexpr auto JsonFields(const ObservationTransition*) {
  return std::make_tuple(tw::Field("from", &ObservationTransition::from, kRequired),
                         tw::Field("command", &ObservationTransition::command, kRequired),
                         tw::Field("outcome", &ObservationTransition::outcome, kRequired),
                         tw::Field("to", &ObservationTransition::to, kRequired));
}
// outcome must be one of kObserverOutcomes; from, command and to are unconstrained strings.
constexpr auto JsonEnums(const ObservationTransition*) {
  return std::array{EnumDecl{"outcome", kObserverOutcomes}};
}

struct Observer {
  std::string initial;
  std::vector<std::string> states;
  std::vector<ObservationTransition> transitions;
};
// This record declares no JsonEnums, so HasJsonEnums is false for it.
constexpr auto JsonFields(const Observer*) {
  return std::make_tuple(tw::Field("initial", &Observer::initial, kRequired),
                         tw::Field("states", &Observer::states, kRequired),
                         tw::Field("transitions", &Observer::transitions, kRequired));
}

struct Argument {
  std::string name;
  int64_t min = 0;
  int64_t max = 0;
};
// A named integer argument with a min and a max, all three required.
constexpr auto JsonFields(const Argument*) {
  return std::make_tuple(tw::Field("name", &Argument::name, kRequired),
                         tw::Field("min", &Argument::min, kRequired),
                         tw::Field("max", &Argument::max, kRequired));
}

struct Guard {
  std::string field;
  std::vector<std::string> oneOf;
};
// oneOf is a list of strings and must be present.
constexpr auto JsonFields(const Guard*) {
  return std::make_tuple(tw::Field("field", &Guard::field, kRequired),
                         tw::Field("oneOf", &Guard::oneOf, kRequired));
}

struct Metric {
  std::string field;
  double scale = 0;
  double offset = 0;
  std::string unit;
  std::string series;
};
// scale and offset are doubles and both are required, so an author must write them even when they
// are neutral.
constexpr auto JsonFields(const Metric*) {
  return std::make_tuple(
      tw::Field("field", &Metric::field, kRequired), tw::Field("scale", &Metric::scale, kRequired),
      tw::Field("offset", &Metric::offset, kRequired), tw::Field("unit", &Metric::unit, kRequired),
      tw::Field("series", &Metric::series, kRequired));
}

// One field of a command or response.
struct Field {
  std::string name;
  std::string kind;
  std::optional<int64_t> token;
  std::optional<int64_t> offset;
  int64_t width = 0;
  std::string endian;
  std::optional<std::string> literal;
  std::string source;
};
// token, offset and literal are optional values that must not be null. width, endian and source
// carry kOmitEmpty without kRequired, so they may be absent and then keep their defaults (0 or
// empty).
constexpr auto JsonFields(const Field*) {
  return std::make_tuple(tw::Field("name", &Field::name, kRequired),
                         tw::Field("kind", &Field::kind, kRequired),
                         tw::Field("token", &Field::token, kOmitEmpty | kNotNull),
                         tw::Field("offset", &Field::offset, kOmitEmpty | kNotNull),
                         tw::Field("width", &Field::width, kOmitEmpty),
                         tw::Field("endian", &Field::endian, kOmitEmpty),
                         tw::Field("literal", &Field::literal, kOmitEmpty | kNotNull),
                         tw::Field("source", &Field::source, kOmitEmpty));
}
// Only kind is constrained; endian is a free string in this record.
constexpr auto JsonEnums(const Field*) { return std::array{EnumDecl{"kind", kFieldKinds}}; }

struct Command {
  std::string id;
  std::vector<Argument> args;
  std::vector<Field> fields;
  int64_t size = 0;
  int64_t timeoutMS = 0;
  std::vector<std::string> responses;
  std::vector<Guard> successGuards;
  std::vector<Metric> metrics;
};
// size is the only member that may be left out.
constexpr auto JsonFields(const Command*) {
  return std::make_tuple(tw::Field("id", &Command::id, kRequired),
                         tw::Field("args", &Command::args, kRequired),
                         tw::Field("fields", &Command::fields, kRequired),
                         tw::Field("size", &Command::size, kOmitEmpty),
                         tw::Field("timeoutMS", &Command::timeoutMS, kRequired),
                         tw::Field("responses", &Command::responses, kRequired),
                         tw::Field("successGuards", &Command::successGuards, kRequired),
                         tw::Field("metrics", &Command::metrics, kRequired));
}

struct Response {
  std::string id;
  std::string event;
  std::vector<Field> fields;
  int64_t size = 0;
};
// event is checked against kResponseEvents by the enum declaration below; size may be absent.
constexpr auto JsonFields(const Response*) {
  return std::make_tuple(tw::Field("id", &Response::id, kRequired),
                         tw::Field("event", &Response::event, kRequired),
                         tw::Field("fields", &Response::fields, kRequired),
                         tw::Field("size", &Response::size, kOmitEmpty));
}
constexpr auto JsonEnums(const Response*) { return std::array{EnumDecl{"event", kResponseEvents}}; }

struct Package {
  std::optional<Observer> observer;
  std::string schemaVersion;
  std::string id;
  std::string version;
  std::string description;
  std::vector<std::string> capabilities;
  std::string provenance;
  Framing framing;
  Sequence sequence;
  Lifecycle lifecycle;
  std::vector<Command> commands;
  std::vector<Response> responses;
};
constexpr auto JsonFields(const Package*) {
  // observer is listed first and is the only member of the package that may be absent; when
  // present it must not be null.
  return std::make_tuple(tw::Field("observer", &Package::observer, kOmitEmpty | kNotNull),
                         tw::Field("schemaVersion", &Package::schemaVersion, kRequired),
                         tw::Field("id", &Package::id, kRequired),
                         tw::Field("version", &Package::version, kRequired),
                         tw::Field("description", &Package::description, kRequired),
                         tw::Field("capabilities", &Package::capabilities, kRequired),
                         tw::Field("provenance", &Package::provenance, kRequired),
                         tw::Field("framing", &Package::framing, kRequired),
                         tw::Field("sequence", &Package::sequence, kRequired),
                         tw::Field("lifecycle", &Package::lifecycle, kRequired),
                         tw::Field("commands", &Package::commands, kRequired),
                         tw::Field("responses", &Package::responses, kRequired));
}

}  // namespace tw::protocol

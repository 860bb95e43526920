// Documents for the engine benchmarks.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tw::protocol::bench {

// Reads a file whole, in binary mode, from a path relative to TW_SOURCE_DIR.
inline std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A length-framed package with 128 commands and 128 responses, each carrying `extra` two-byte
// fields besides the sequence and the selector; commands take up to 16 arguments.
inline std::string LargePackage(int extra) {
  // Every field is two bytes wide and little-endian; tail goes just before the closing brace, so
  // it must be empty or begin with a comma.
  auto field = [](const std::string& name, const char* kind, int offset, const std::string& tail) {
    return "{\"name\":\"" + name + "\",\"kind\":\"" + kind +
           "\",\"offset\":" + std::to_string(offset) + ",\"width\":2,\"endian\":\"little\"" + tail +
           "}";
  };
  // Frame size in bytes: extra=2 gives 8 + 8 + 2 = 18, and extra=16 gives 8 + 36 + 2 = 46.
  int size = 8 + 2 * (extra + 2) + 2;
  std::string lifecycle =
      R"({"initial":"new","states":["new","sent","pending","done","error","unknown"],)"
      R"("terminal":["done","error","unknown"],"transitions":[)"
      R"({"from":"new","event":"tx","to":"sent"},{"from":"sent","event":"pending","to":"pending"},)"
      R"({"from":"sent","event":"success","to":"done"},{"from":"sent","event":"error","to":"error"},)"
      R"({"from":"sent","event":"timeout","to":"unknown"},{"from":"sent","event":"reset","to":"unknown"},)"
      R"({"from":"pending","event":"pending","to":"pending"},{"from":"pending","event":"success","to":"done"},)"
      R"({"from":"pending","event":"error","to":"error"},{"from":"pending","event":"timeout","to":"unknown"},)"
      R"({"from":"pending","event":"reset","to":"unknown"}]})";
  std::string doc =
      R"({"schemaVersion":"0.1","id":"bench.large","version":"1","description":"generated",)"
      R"("capabilities":["framing.length","fields.binary","checksum.crc16-modbus","sequence","fsm"],)"
      R"("provenance":"benchmark","framing":{"kind":"length","startHex":"A55A","endHex":"",)"
      R"("separator":"","maxFrame":16384,"length":{"offset":6,"width":2,"endian":"little",)"
      R"("base":8},"checksum":{"algorithm":"crc16-modbus","start":0,"end":-2,"endian":"little"}},)"
      R"("sequence":{"field":"seq","min":0,"max":4095,"reuse":"completed"},"lifecycle":)" +
      lifecycle + ",\"commands\":[";
  for (int i = 0; i < 128; i++) {
    if (i) doc += ',';
    // Arguments are capped at 16 however many extra fields there are.
    int nargs = extra < 16 ? extra : 16;
    doc += "{\"id\":\"CMD" + std::to_string(i) + "\",\"args\":[";
    for (int a = 0; a < nargs; a++) {
      if (a) doc += ',';
      doc += "{\"name\":\"a" + std::to_string(a) + "\",\"min\":0,\"max\":1000}";
    }
    doc += "],\"fields\":[" + field("seq", "uint", 2, ",\"source\":\"seq\"") + "," +
           field("cmd", "uint", 4, ",\"literal\":\"" + std::to_string(i) + "\"");
    // The first nargs extra fields come from arguments, the rest are the literal 7: with extra=20,
    // f0 to f15 read a0 to a15 and f16 to f19 are fixed.
    for (int k = 0; k < extra; k++) {
      std::string tail = k < nargs ? ",\"source\":\"arg:a" + std::to_string(k) + "\""
                                   : std::string(",\"literal\":\"7\"");
      doc += "," + field("f" + std::to_string(k), "uint", 8 + 2 * k, tail);
    }
    // The guard reads v0 and the metric reads v1, which the responses declare only when extra is
    // at least 2; MaximalPackage starts its search at 2.
    doc += "],\"size\":" + std::to_string(size) + ",\"timeoutMS\":1000,\"responses\":[\"R" +
           std::to_string(i) +
           "\"],\"successGuards\":[{\"field\":\"v0\",\"oneOf\":[\"1\",\"2\"]}],"
           "\"metrics\":[{\"field\":\"v1\",\"scale\":0.5,\"offset\":1,\"unit\":\"u\","
           "\"series\":\"s\"}]}";
  }
  doc += "],\"responses\":[";
  for (int i = 0; i < 128; i++) {
    if (i) doc += ',';
    doc += "{\"id\":\"R" + std::to_string(i) + "\",\"event\":\"success\",\"fields\":[" +
           field("seq", "uint", 2, "") + "," +
           field("cmd", "uint", 4, ",\"literal\":\"" + std::to_string(1000 + i) + "\"");
    // Responses declare extra signed fields v0 onward, at the same offsets as the commands' f
    // fields.
    for (int k = 0; k < extra; k++)
      doc += "," + field("v" + std::to_string(k), "int", 8 + 2 * k, "");
    doc += "],\"size\":" + std::to_string(size) + "}";
  }
  doc += "]}";
  return doc;
}

// The largest LargePackage within the 256 KiB package limit.
inline std::string MaximalPackage() {
  std::string best;
  // Grows extra from 2 and keeps the last document that fits; if even extra=2 is too large, the
  // result is empty, and if none exceeds the limit, extra=63 is returned.
  for (int extra = 2; extra < 64; extra++) {
    std::string doc = LargePackage(extra);
    // 262144 bytes is 256 × 1024, the limit named above.
    if (doc.size() > 262144) break;
    best = std::move(doc);
  }
  return best;
}

}  // namespace tw::protocol::bench

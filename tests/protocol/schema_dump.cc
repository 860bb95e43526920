// Prints one of the engine's published documents, for the schema validation check.
#include <cstdio>
#include <cstring>

#include "protocol/capabilities.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s package|fixture|capabilities\n", argv[0]);
    return 2;
  }
  const std::string* doc = nullptr;
  if (std::strcmp(argv[1], "package") == 0)
    doc = &tw::protocol::Schema();
  else if (std::strcmp(argv[1], "fixture") == 0)
    doc = &tw::protocol::FixtureSchema();
  else if (std::strcmp(argv[1], "capabilities") == 0)
    doc = &tw::protocol::Capabilities();
  // An unrecognised name leaves doc null, so the program exits 2 without a message, the same
  // status as a wrong argument count.
  if (!doc) return 2;
  // The bytes are written exactly as returned, with no newline added, so the check sees the
  // document as published.
  std::fwrite(doc->data(), 1, doc->size(), stdout);
  return 0;
}

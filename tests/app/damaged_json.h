#pragma once

#include <random>
#include <string>

namespace tw::app {

// A copy of a valid document with one to four random edits (a byte replaced, up to 8 bytes cut,
// a byte inserted) drawn from JSON's own punctuation and a few invalid UTF-8 bytes.
inline std::string DamagedJson(const std::string& good, std::mt19937& rng) {
  static const char noise[] = "{}[]\":,0123456789.eE+-tfn \\\x00\xff\xc3";
  std::string doc = good;
  for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
    size_t at = rng() % doc.size();
    switch (rng() % 3) {
      case 0:
        doc[at] = noise[rng() % (sizeof noise - 1)];
        break;
      case 1:
        doc.erase(at, 1 + rng() % 8);
        break;
      default:
        doc.insert(at, 1, noise[rng() % (sizeof noise - 1)]);
    }
    if (doc.empty()) doc.push_back('{');
  }
  return doc;
}

}  // namespace tw::app

/*
 * Maps a request path to an embedded asset by dropping any query or fragment and one leading
 * slash, then matching exactly.
 */
#include "app/assets.h"

namespace tw::app {

const Asset* FindAsset(std::string_view request_path) {
  size_t cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  // Only one slash is removed: "//a" looks up "/a".
  if (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  for (const Asset& a : EmbeddedAssets())
    if (a.path == request_path) return &a;
  return nullptr;
}

}  // namespace tw::app

// The front-end files, embedded in the program and served from memory by both shells.
//
// EmbeddedAssets() is defined by the source file that the build generates from the front-end
// build (frontend/embed.cmake runs Vite, then frontend/scripts/embed.mjs).
#pragma once

#include <span>
#include <string_view>

namespace tw::app {

struct Asset {
  std::string_view path;          // relative to the root, no leading "/": "index.html"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view bytes;
};

std::span<const Asset> EmbeddedAssets();

// Finds the file for a request path ("/" and "" give "index.html"; a query string or
// fragment is ignored); nullptr when there is none. Paths match exactly: there is no
// file system behind this, so nothing outside the table can be reached.
const Asset* FindAsset(std::string_view request_path);

}  // namespace tw::app

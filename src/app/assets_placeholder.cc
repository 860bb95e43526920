// Stands in for the built front end until frontend/dist is embedded.
#include "app/assets.h"

namespace tw::app {
namespace {

// The page served as index.html; it loads the icon by a relative path, so FindAsset serves it from
// the same table.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarnwick</title>
<link rel="icon" href="brand-mark.svg" type="image/svg+xml">
<style>
  body { margin: 0; min-height: 100vh; display: grid; place-items: center;
         background: #18191b; color: #e6e6e6; font: 15px/1.5 system-ui, sans-serif; }
  main { text-align: center; }
  img { width: 64px; height: 64px; }
</style>
</head>
<body>
<main>
<img src="brand-mark.svg" alt="">
<h1>Tarnwick</h1>
<p>The front end is not built yet. The program is running; its bound methods answer on this server.</p>
</main>
</body>
</html>
)";

// The icon, served as brand-mark.svg and used by the page above.
constexpr std::string_view kBrandMark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
<rect x="4" y="4" width="56" height="56" rx="14" fill="#2b6cb0"/>
<path d="M18 22h28M32 22v24" stroke="#ffffff" stroke-width="7" stroke-linecap="round" fill="none"/>
</svg>
)";

// Paths carry no leading slash, matching what FindAsset strips from a request.
constexpr Asset kAssets[] = {
    {"index.html", "text/html; charset=utf-8", kIndex},
    {"brand-mark.svg", "image/svg+xml", kBrandMark},
};

}  // namespace

// The array converts to a span over static storage, so the returned view stays valid for the whole
// run.
std::span<const Asset> EmbeddedAssets() { return kAssets; }

}  // namespace tw::app

// The native window: a WebKitGTK web view showing the embedded front end, with App's bound
// methods callable from the page. Only window_gtk.cc includes GTK and WebKit; builds without
// them compile window_none.cc, whose window never opens.
//
// The page's side of the binding (the same JSON as the browser bridge's POST /api/call):
//
//   const answer = await window.webkit.messageHandlers.brelmont.postMessage(
//       {method: "Snapshot", args: []});
//   // answer is {"result": <the method's JSON result, null when none>} or {"error": "<text>"}
//
// The promise always resolves with one of those two objects; it rejects only when the
// message itself could not be taken (a value that is not JSON). A string message holding the
// same JSON text is accepted too. Calls run concurrently on the call pool's threads, so a
// device that stops taking data never holds up Snapshot*, Disconnect or other sessions.
// Before the page's own scripts run, the shell also defines
//
//   window.tarnwick = {shell: "window", call(method, ...args)}
//
// where call resolves with the result or rejects with an Error carrying the error text. The
// page is a preview without a program when neither exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/dispatcher.h"
#include "base/result.h"

namespace tw::app {

// Standard menus of the window: the application menu (Quit) and the edit menu (undo, redo,
// cut, copy, paste, select all in the page, with their usual keyboard shortcuts).
enum class MenuRole { kAppMenu, kEditMenu };

struct WindowOptions {
  std::string title = "Tarnwick";
  int width = 1440;
  int height = 960;
  int min_width = 920;
  int min_height = 640;
  // Shown before the page paints.
  uint8_t red = 24, green = 25, blue = 27, alpha = 255;
  std::vector<MenuRole> menu = {MenuRole::kAppMenu, MenuRole::kEditMenu};
  // The name under which the page finds the message handler.
  std::string handler = "brelmont";
  // Test hook: when set, once the page has loaded the shell calls bound methods through the
  // page's own binding, shows the answers in the page, prints them on standard output
  // ("window smoke: <answer>"), writes a screenshot to <smoke_dir>/window.png and closes the
  // window.
  std::string smoke_dir;
};

// True when this build has the window and a display can be opened.
bool WindowAvailable();

// Opens the window and runs until it closes: startup (with the dialogs that bound methods use)
// before the page is loaded, shutdown when the window has closed and before the calls still
// running are waited for. Fails only when the window cannot be shown (no display, or a build
// without the window); startup and shutdown are then not called.
Status RunWindow(Dispatcher& dispatcher, const WindowOptions& options,
                 const std::function<void(Dialogs*)>& startup,
                 const std::function<void()>& shutdown);

}  // namespace tw::app

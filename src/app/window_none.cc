// Builds without WebKitGTK: the window never opens and brelmont runs the browser bridge.
#include "app/window_shell.h"

namespace tw::app {

bool WindowAvailable() { return false; }

Status RunWindow(Dispatcher&, const WindowOptions&, const std::function<void(Dialogs*)>&,
                 const std::function<void()>&) {
  return Error("this build has no window shell; run \"brelmont --serve\"");
}

}  // namespace tw::app

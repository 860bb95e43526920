// brelmont: the desktop program. Runs App in the native window, or behind the browser bridge
// with --serve.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/serve_dialogs.h"
#include "app/serve_shell.h"
#include "app/serve_signals.h"
#include "app/window_shell.h"
#include "base/time_format.h"
#include "core/manager.h"

namespace {

constexpr std::string_view kVersion = "brelmont 0.1.0";
constexpr std::string_view kUsage =
    "usage: brelmont [--serve [--port N]] | --has-window | --version\n"
    "  (no flag)    open the window\n"
    "  --serve      serve the front end and the bound methods on http://127.0.0.1\n"
    "  --port N     port for --serve, 0-65535 (default 0: the system picks one)\n"
    "  --has-window exit 0 when this build can open the window, 1 otherwise\n"
    "  --version    print the version\n";

// Exit status 2 marks a command-line mistake, apart from the 1 that RunWindow returns for a
// runtime failure.
int UsageError(const std::string& message) {
  std::cerr << "brelmont: " << message << "\n" << kUsage;
  return 2;
}

// Digits only: from_chars for unsigned rejects a sign, the end check rejects trailing text
// ("8080x" stops at 'x'), overflow sets ec, and 65536 fails the range check. "0" is accepted and
// means the system picks the port.
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

int RunWindow() {
  tw::app::WindowOptions options;
  // A non-empty BRELMONT_WINDOW_SMOKE turns on the smoke run, which prints session states below
  // once the window has closed.
  if (const char* smoke = std::getenv("BRELMONT_WINDOW_SMOKE"); smoke && *smoke)
    options.smoke_dir = smoke;
  std::unique_ptr<tw::app::App> app = tw::app::NewApp();
  // The window hands its own dialogs to App::Startup and calls App::Shutdown when it closes, so
  // the App lives across the whole run.
  tw::Status st = tw::app::RunWindow(
      *app, options, [&](tw::app::Dialogs* dialogs) { app->Startup(dialogs); },
      [&] { app->Shutdown(); });
  if (!st.ok()) {
    std::cerr << tw::NowLogPrefix() << st.message() << std::endl;
    return 1;
  }
  if (!options.smoke_dir.empty()) {
    // What the smoke test checks after the window has closed: every session disconnected.
    std::cout << "window smoke: after shutdown:";
    for (const auto& s : app->manager().Snapshot().Sessions)
      std::cout << " " << s.ID << " " << s.State;
    std::cout << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a peer that has gone away returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  bool serve = false;
  bool has_window = false;
  bool version = false;
  tw::app::ServeOptions options;
  // Flags may come in any order; a later --port replaces an earlier one, and --port without
  // --serve is accepted but unused.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--has-window") {
      has_window = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view value;
      if (arg == "--port") {
        if (i + 1 >= argc) return UsageError("--port needs a value");
        value = argv[++i];
      } else {
        // Skips the seven characters of "--port="; "--port=" alone leaves an empty value, which
        // ParsePort rejects.
        value = arg.substr(7);
      }
      std::optional<uint16_t> port = ParsePort(value);
      if (!port) return UsageError("invalid port \"" + std::string(value) + "\" (0-65535)");
      options.port = *port;
    } else {
      return UsageError("unknown argument \"" + std::string(arg) + "\"");
    }
  }

  // Precedence after parsing: --version, then --has-window, then the window unless --serve was
  // given.
  if (version) {
    std::cout << kVersion << std::endl;
    return 0;
  }
  if (has_window) return tw::app::WindowAvailable() ? 0 : 1;
  // The window takes SIGINT and SIGTERM in its main loop and closes as if the user had.
  if (!serve) return RunWindow();

  // Before any thread exists, so that every thread inherits the mask and the serve loop can
  // wait for the signals itself.
  tw::app::BlockTerminationSignals();
  std::unique_ptr<tw::app::App> app = tw::app::NewApp();
  tw::app::ServeDialogs dialogs(tw::app::ConfigBaseDir());
  return tw::app::RunServe(
      *app, options, [&] { app->Startup(&dialogs); }, [&] { app->Shutdown(); }, std::cout,
      std::cerr);
}

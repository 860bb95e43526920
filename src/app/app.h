// The application object: owns the session manager and answers the bound methods.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace tw::core {
class Manager;
class BLEManager;
}  // namespace tw::core

namespace tw::app {

class App : public Dispatcher {
 public:
  ~App() override;

  // Called once by the shell before the front end runs, and once when it closes.
  void Startup();
  void Shutdown();

  std::vector<std::string> Methods() const override;
  CallResult Call(std::string_view method, const boost::json::array& args) override;

  core::Manager& manager() { return *manager_; }
  core::BLEManager& ble() { return *ble_; }

  // Writes the saved connections after a change of sessions.
  void persistProfiles();
  // Native-dialog locale: "en", "zh-CN", "zh-TW" or "ja"; anything else becomes "en".
  void SetLocale(const std::string& code);
  // The dialog text of the locale for key, English when the locale or key has none.
  std::string nativeText(std::string_view key) const;

 private:
  friend std::unique_ptr<App> NewApp();
  App();
  std::shared_ptr<core::BLEManager> ble_;
  std::unique_ptr<core::Manager> manager_;
  mutable std::shared_mutex localeMu_;
  std::string locale_;
};

std::unique_ptr<App> NewApp();

// The configuration base directory: $BRELMONT_CONFIG_DIR when set and not empty, otherwise
// the user's configuration directory ($XDG_CONFIG_HOME, else ~/.config) joined with
// "brelmont".
std::string ConfigBaseDir();

}  // namespace tw::app

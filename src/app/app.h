// The application object: owns the session manager and answers the bound methods.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "app/dispatcher.h"
#include "base/result.h"
#include "core/log_types.h"
#include "core/send.h"
#include "store/store.h"

namespace tw::core {
class Manager;
class BLEManager;
}  // namespace tw::core

namespace tw::app {

class Profiles;
class protocolDesktop;
class mcpHTTPDesktop;

class App : public Dispatcher {
 public:
  ~App() override;

  // Called once by the shell before the front end runs, and once when it closes. dialogs is
  // the shell's file dialogs (it must outlive the App); without them the file methods fail.
  void Startup(Dialogs* dialogs = nullptr);
  void Shutdown();

  std::vector<std::string> Methods() const override;
  CallResult Call(std::string_view method, const boost::json::array& args) override;

  core::Manager& manager() { return *manager_; }
  core::BLEManager& ble() { return *ble_; }
  // The desktop candidate workflow and its candidate store.
  protocolDesktop& protocol() { return *protocol_; }
  // The candidate store, opened on first use (reopened after a failed opening); after
  // Shutdown it fails with "desktop protocol store is closed". The in-app MCP endpoint
  // serves its tools over this store.
  store::Result<std::shared_ptr<store::Store>> protocolStore();
  // Closes the candidate store for good; the last step of Shutdown.
  void closeProtocolStore();
  // Clears the retired ZOLVA binding (nothing is sent) and saves the connections.
  Status DetachLegacyProtocol(const std::string& id);
  // The in-app MCP endpoint: its settings, credentials and service.
  mcpHTTPDesktop& mcpHTTP() { return *mcpHTTP_; }

  // Reads the saved connections and recreates their sessions; once, from Startup.
  void loadProfiles();
  // Writes the saved connections after a change of sessions.
  void persistProfiles();
  // The saved-connections problem to show the user, empty when there is none.
  std::string ConnectionStorageError() const;
  // Where the saved connections live, empty until loadProfiles has found the place.
  std::string profilesPath() const;
  // Log files and instruction sequences. A cancelled dialog gives an empty path (or no list)
  // and no error.
  Result<std::string> SaveLog(const std::string& id);
  Result<std::string> SaveSelectedLog(const core::LogSelection& selection);
  Result<std::optional<std::vector<core::SendRequest>>> ImportSequence();
  // The same validation as ImportSequence, for a file the page has read itself.
  Result<std::vector<core::SendRequest>> ImportSequenceText(const std::string& text);
  Result<std::string> ExportSequence(const std::vector<core::SendRequest>& instructions);

  // Native-dialog locale: "en", "zh-CN", "zh-TW" or "ja"; anything else becomes "en".
  void SetLocale(const std::string& code);
  // The dialog text of the locale for key, English when the locale or key has none.
  std::string nativeText(std::string_view key) const;

 private:
  friend std::unique_ptr<App> NewApp();
  // The save dialog with the locale's texts, then an atomic write of bytes to the choice.
  Result<std::string> saveThroughDialog(std::string_view title_key, const std::string& name,
                                        std::string_view filter_key, const std::string& pattern,
                                        std::string_view bytes);
  Result<Dialogs*> dialogs() const;
  App();
  std::shared_ptr<core::BLEManager> ble_;
  std::unique_ptr<core::Manager> manager_;
  std::unique_ptr<Profiles> profiles_;
  std::unique_ptr<protocolDesktop> protocol_;
  // Declared after what it uses, so that it goes first.
  std::unique_ptr<mcpHTTPDesktop> mcpHTTP_;
  std::atomic<Dialogs*> ctx_{nullptr};
  mutable std::shared_mutex localeMu_;
  std::string locale_;
};

std::unique_ptr<App> NewApp();

// The configuration base directory: $BRELMONT_CONFIG_DIR when set and not empty, otherwise
// the user's configuration directory ($XDG_CONFIG_HOME, else ~/.config) joined with
// "brelmont".
std::string ConfigBaseDir();

}  // namespace tw::app

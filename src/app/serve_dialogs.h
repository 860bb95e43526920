// Stand-ins for native dialogs in serve mode, where no window can ask the user.
#pragma once

#include <string>
#include <string_view>

#include "app/dialogs.h"
#include "base/result.h"

namespace tw::app {

// The save dialog of serve mode: picks a free name under <config_base>/exports/ (created with
// mode 0700 when missing) from the dialog's default file name, adding " (2)", " (3)", ...
// before the extension when the name is taken. The file is created empty (mode 0600, never
// replacing an existing one) so that concurrent saves cannot pick the same name; the caller
// then writes it by atomic save. Only the last component of default_name is used, so the
// result always lies directly inside exports/. Returns the path.
Result<std::string> ServeSaveDialog(const std::string& config_base, std::string_view default_name);

// The file dialogs of serve mode. Saving goes through ServeSaveDialog under the configuration
// base directory; opening is refused, since the page reads files through the browser's own
// file picker and hands their text to ImportSequenceText.
class ServeDialogs : public Dialogs {
 public:
  explicit ServeDialogs(std::string config_base) : base_(std::move(config_base)) {}
  Result<std::string> OpenFile(const std::string& title,
                               const std::vector<FileFilter>& filters) override;
  Result<std::string> SaveFile(const std::string& title, const std::string& default_name,
                               const std::vector<FileFilter>& filters) override;

 private:
  std::string base_;
};

}  // namespace tw::app

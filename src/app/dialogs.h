// Native file dialogs as the bound methods see them. The window shell shows the desktop's
// dialogs; the browser bridge has its own stand-ins; tests put fakes in their place.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tw::app {

// A display name and its patterns separated by ";": {"Log files", "*.log;*.txt"}.
struct FileFilter {
  std::string name;
  std::string pattern;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or empty text when the user cancelled. Called from any thread; blocks
  // the calling thread (and only that one) until the user has answered.
  virtual Result<std::string> OpenFile(const std::string& title,
                                       const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::string> SaveFile(const std::string& title, const std::string& default_name,
                                       const std::vector<FileFilter>& filters) = 0;
};

}  // namespace tw::app

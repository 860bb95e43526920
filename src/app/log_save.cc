// Saving a session's retained log or selected records through the save dialog.
#include "app/app.h"
#include "base/files.h"
#include "core/manager.h"

namespace tw::app {

// Reads the installed dialogs pointer; a null pointer becomes an error result the caller passes
// on, so saving without dialogs fails with a message instead of dereferencing null.
Result<Dialogs*> App::dialogs() const {
  Dialogs* d = ctx_.load();
  if (d == nullptr) return Error("file dialogs are not available");
  return d;
}

Result<std::string> App::saveThroughDialog(std::string_view title_key, const std::string& name,
                                           std::string_view filter_key, const std::string& pattern,
                                           std::string_view bytes) {
  Result<Dialogs*> d = dialogs();
  if (!d.ok()) return d.error();
  Result<std::string> path =
      (*d)->SaveFile(nativeText(title_key), name, {{nativeText(filter_key), pattern}});
  // A failed dialog or an empty path (the user cancelled) is returned unchanged, so nothing is
  // written and the caller gets the empty text back.
  if (!path.ok() || path->empty()) return path;
  // The user has already chosen a path here, yet a failed write still returns the error and not
  // the path.
  if (Status st = AtomicSave(*path, bytes); !st.ok()) return st.error();
  return path;
}

Result<std::string> App::SaveLog(const std::string& id) {
  Result<std::string> text = manager_->ExportLog(id);
  if (!text.ok()) return text.error();
  // Both saves share the dialog title and filter label; only the default name and patterns differ.
  return saveThroughDialog("saveLog", "brelmont.log", "logFiles", "*.log;*.txt", *text);
}

Result<std::string> App::SaveSelectedLog(const core::LogSelection& selection) {
  Result<std::string> text = manager_->ExportLogRecords(selection);
  if (!text.ok()) return text.error();
  // The selected records come back as JSON, so the default name and the only pattern use .json.
  return saveThroughDialog("saveLog", "brelmont-selected.json", "logFiles", "*.json", *text);
}

}  // namespace tw::app

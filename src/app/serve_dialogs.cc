/*
 * Backs the file dialogs in serve mode without asking anyone. Saving reserves a new, empty file
 * under <config_base>/exports by creating it exclusively, and opening always fails with directions
 * to use ImportSequenceText. ServeSaveDialog reduces the default name to a base name, then tries
 * that name and its numbered forms in order through a directory descriptor until one is created.
 */
#include "app/serve_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tw::app {
namespace {

constexpr int kMaxNameAttempts = 10000;

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// The last path component of the default name, never empty, "." or "..".
std::string SafeBaseName(std::string_view name) {
  // Both separators count: "a/b\\c.json" becomes "c.json". NUL bytes are dropped because the name
  // is later passed as a C string.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (char c : name)
    if (c != '\0') out += c;
  if (out.empty() || out == "." || out == "..") out = "export";
  return out;
}

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
std::string Numbered(const std::string& name, int n) {
  // ("report.json", 3) gives "report (3).json"; (".env", 3) gives ".env (3)"; ("data", 2) gives
  // "data (2)".
  size_t dot = name.find_last_of('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

Result<std::string> ServeSaveDialog(const std::string& config_base, std::string_view default_name) {
  std::string base = config_base;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = base.empty() ? "exports" : base + "/exports";
  Status made = MakePrivateDirs(dir);
  if (!made.ok()) return made.error();

  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ErrnoError("open directory", dir, errno);
  std::string name = SafeBaseName(default_name);
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string candidate = n == 1 ? name : Numbered(name, n);
    int fd =
        openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      close(dfd);
      return dir + "/" + candidate;
    }
    if (errno != EEXIST) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      close(dfd);
      return ErrnoError("create", dir + "/" + candidate, err);
    }
  }
  close(dfd);
  return Error("create export file in " + dir + ": no free file name for " + name);
}

Result<std::string> ServeDialogs::OpenFile(const std::string&, const std::vector<FileFilter>&) {
  return Error(
      "no open-file dialog in the browser bridge: read the file in the page and call "
      "ImportSequenceText");
}

Result<std::string> ServeDialogs::SaveFile(const std::string&, const std::string& default_name,
                                           const std::vector<FileFilter>&) {
  return ServeSaveDialog(base_, default_name);
}

}  // namespace tw::app

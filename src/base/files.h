// Files written whole (replaced in one step or not at all), private directories, and reads
// bounded by a size limit.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// Writes bytes to a new temporary file ".brelmont-*" (mode 0600) in the directory of path,
// flushes it to disk, closes it and renames it over path, replacing any file there. The
// temporary name is removed on every failure, so a failed save leaves the previous file at
// path untouched and nothing behind. The saved file keeps the owner-only mode.
Status AtomicSave(const std::string& path, std::string_view bytes);

// Creates path and any missing parents, each new directory with mode 0700. An existing
// directory is left as it is; an existing non-directory is an error.
Status MakePrivateDirs(const std::string& path);

// Reads at most limit bytes of path (a caller that wants to detect an oversized file asks for
// one byte more than it accepts). When missing is given, a path that does not exist sets it
// and gives empty text instead of an error. FIFOs and other files that would block fail
// instead of hanging.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit, bool* missing = nullptr);

}  // namespace tw

/*
 * Guards and fills the MCP endpoint's private directory. mcpPrivateDirectory checks or creates the
 * directory, and mcpReadPrivate reads only private regular files whose identity holds from check
 * to open. The load, persist and token functions build on these two. Settings pass a strict JSON
 * decoder. A new token is written to a temporary file and hard-linked into place, then read back
 * and validated like an existing one.
 */
#include "app/mcp_http_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "base/crypto.h"
#include "base/files.h"

namespace tw::app {
namespace {

// 32 random bytes encode to 43 unpadded base64url characters: 256 bits need ceil(256/6) = 43
// six-bit digits, which leaves 2 spare bits.
constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenChars = 43;

const char kDirNotReal[] = "MCP private directory must be a real directory";
const char kDirNotPrivate[] = "MCP private directory must have0700 permissions";
const char kFileNotPrivate[] = "MCP settings/token must be a private0600 regular file, not symlink";
const char kFileChanged[] = "MCP private file changed while opening";
const char kFileTooLarge[] = "MCP private file exceeds size limit";
const char kInvalidJSON[] = "invalid MCP settings JSON";
const char kUnsupported[] = "unsupported or invalid MCP settings";
const char kInvalidToken[] = "invalid MCP credential file; refusing to replace it";

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Accepts a regular file with no group or other permission bits; owner bits are not checked, so
// 0400 passes as well as 0600.
bool PrivateRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The token text must be exactly the unpadded base64url form of 32 bytes: same length, only
// the alphabet, and unused low bits of the last character zero (it re-encodes to itself).
bool ValidToken(std::string_view text) {
  // Each character adds 6 bits to acc, and a byte is emitted once 8 are pending. 43 characters
  // give 258 bits, which makes 32 bytes and 2 leftover bits. Overflow of acc's high bits is
  // harmless, as only the pending low bits are read.
  if (text.size() != kTokenChars) return false;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return bytes.size() == kTokenBytes && Base64Url(bytes) == text;
}

}  // namespace

std::string mcpConfigPath() { return Join(ConfigBaseDir(), kMCPDirName); }

Status mcpPrivateDirectory(const std::string& path, bool create) {
  struct stat st;
  // lstat, not stat: a symbolic link at the path is reported as not a directory rather than
  // followed.
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT || !create) return SysError("stat", path, err);
    if (Status made = MakePrivateDirs(path); !made.ok()) return made;
    if (lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error(kDirNotReal);
  if ((st.st_mode & 077) != 0) return Error(kDirNotPrivate);
  return {};
}

Result<std::string> mcpReadPrivate(const std::string& path, size_t limit, bool* missing) {
  if (missing) *missing = false;
  struct stat before;
  if (lstat(path.c_str(), &before) != 0) {
    int err = errno;
    // Only ENOENT marks the file missing. The returned error is still the stat error, so callers
    // must test *missing before ok().
    if (err == ENOENT && missing) *missing = true;
    return SysError("stat", path, err);
  }
  if (!PrivateRegular(before)) return Error(kFileNotPrivate);
  // O_NOFOLLOW and O_NONBLOCK: a name swapped for a link or a pipe after the check neither
  // leads elsewhere nor hangs; the identity check below catches any other swap.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return SysError("open", path, errno);
  struct stat opened;
  // The descriptor must name the same device and inode that lstat saw and must still be private,
  // or the file is refused.
  if (fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      !PrivateRegular(opened)) {
    close(fd);
    return Error(kFileChanged);
  }
  std::string bytes;
  char buf[4096];
  // Reads at most limit + 1 bytes. With limit 128, a 129th byte ends the loop and the file is
  // refused as too large; bytes past that are never read.
  while (bytes.size() <= limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit + 1 - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (bytes.size() > limit) return Error(kFileTooLarge);
  return bytes;
}

std::string encodeMCPSettings(bool enabled, int64_t port) {
  return std::string("{\"version\":1,\"enabled\":") + (enabled ? "true" : "false") +
         ",\"port\":" + std::to_string(port) + "}\n";
}

Result<mcpSettingsFile> decodeMCPSettings(std::string_view bytes) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete JSON text; what follows is checked below.
  size_t used = parser.write_some(bytes.data(), bytes.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return Error(kInvalidJSON);
  boost::json::value v = parser.release();
  if (!v.is_object()) return Error(kInvalidJSON);
  int64_t version = 0;
  mcpSettingsFile out;
  // A missing "port" leaves 0 and fails the range check; a missing "version" also leaves 0 and
  // fails; a missing "enabled" keeps false.
  out.port = 0;
  for (const auto& [key, value] : v.as_object()) {
    if (key == "version" && value.is_int64()) {
      version = value.as_int64();
    } else if (key == "port" && value.is_int64()) {
      out.port = value.as_int64();
    } else if (key == "enabled" && value.is_bool()) {
      out.enabled = value.as_bool();
    } else {
      return Error(kInvalidJSON);
    }
  }
  // Only whitespace may follow the object, so the trailing newline that encodeMCPSettings writes
  // is accepted, while a second JSON text is not.
  for (char c : bytes.substr(used))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return Error(kUnsupported);
  if (version != 1 || out.port < 1 || out.port > 65535) return Error(kUnsupported);
  return out;
}

Status loadMCPConfig(const std::string& dir, mcpSettingsFile& out) {
  // Reset first, so every error return leaves out at the defaults.
  out = mcpSettingsFile{};
  struct stat st;
  // Only an absent directory gives the defaults silently; other lstat failures fall through and
  // are reported by mcpPrivateDirectory.
  if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (Status ok = mcpPrivateDirectory(dir, false); !ok.ok()) return ok;
  bool missing = false;
  Result<std::string> bytes =
      mcpReadPrivate(Join(dir, kMCPSettingsName), kMCPSettingsLimit, &missing);
  if (missing) return {};
  if (!bytes.ok()) return bytes.error();
  Result<mcpSettingsFile> decoded = decodeMCPSettings(*bytes);
  if (!decoded.ok()) return decoded.error();
  out = *decoded;
  return {};
}

Status persistMCPConfig(const std::string& dir, bool enabled, int64_t port) {
  if (Status ok = mcpPrivateDirectory(dir, true); !ok.ok()) return ok;
  std::string path = Join(dir, kMCPSettingsName);
  bool missing = false;
  // The old content is read but not used. A symlink or group-readable file at the name yields an
  // error instead of being overwritten, while a private file with bad JSON is replaced.
  Result<std::string> existing = mcpReadPrivate(path, kMCPSettingsLimit, &missing);
  if (!existing.ok() && !missing) return existing.error();
  return AtomicSave(path, encodeMCPSettings(enabled, port));
}

Result<std::string> loadMCPToken(const std::string& dir) {
  if (Status ok = mcpPrivateDirectory(dir, true); !ok.ok()) return ok.error();
  std::string path = Join(dir, kMCPTokenName);
  bool missing = false;
  Result<std::string> text = mcpReadPrivate(path, kMCPTokenLimit, &missing);
  // The token is written to a unique temporary file, synced, and hard-linked to the final name, so
  // the name only ever appears with complete content.
  if (missing) {
    Result<std::string> random = RandomBytes(kTokenBytes);
    if (!random.ok()) return Error("cannot generate MCP credential");
    std::string token = Base64Url(*random);
    std::string tmp = Join(dir, ".mcp-token-XXXXXX");
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return SysError("create temporary file in", dir, errno);
    Status st;
    for (std::string_view rest = token; st.ok() && !rest.empty();) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) st = SysError("write", tmp, errno);
      if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    }
    if (st.ok() && fsync(fd) != 0) st = SysError("sync", tmp, errno);
    if (close(fd) != 0 && st.ok()) st = SysError("close", tmp, errno);
    // link never replaces a name: a token another process created meanwhile wins.
    if (st.ok() && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
      st = SysError("link " + tmp + " to", path, errno);
    unlink(tmp.c_str());
    if (!st.ok()) return st.error();
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      fsync(dfd);  // the new name survives a crash
      close(dfd);
    }
    // Reads back whichever token now holds the name, so a token linked by another process is
    // returned and validated the same way.
    text = mcpReadPrivate(path, kMCPTokenLimit);
  }
  if (!text.ok()) return text.error();
  if (!ValidToken(*text)) return Error(kInvalidToken);
  return std::move(*text);
}

}  // namespace tw::app

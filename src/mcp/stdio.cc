#include "mcp/stdio.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "mcp/json_scan.h"

namespace tw::mcp {
namespace {

// Queued tool calls beyond this make the reader wait; calls past the gate are refused at
// once, so the queue drains quickly.
constexpr size_t kMaxQueued = 16;

// A pipe that wakes the reader's poll when the token fires. Shared with the token callback
// so that the descriptors outlive a callback that is running while the run ends.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void Wake() {
    if (fds[1] >= 0) {
      ssize_t n = write(fds[1], "x", 1);
      (void)n;
    }
  }
};

Error Errno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// How standard output is written so that the run's token can always interrupt the writer,
// even when the client has stopped reading: the writer waits in poll (beside the token's
// wake pipe), never in write, so each write carries at most what the descriptor takes
// without blocking once poll says it is writable.
struct OutputKind {
  bool socket = false;  // send with MSG_DONTWAIT: never blocks
  size_t chunk = static_cast<size_t>(-1);
};

OutputKind ClassifyOutput(int fd) {
  OutputKind k;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) return k;  // EAGAIN instead of blocking
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    k.chunk = PIPE_BUF;
  } else if (S_ISSOCK(st.st_mode)) {
    k.socket = true;
  } else if (S_ISFIFO(st.st_mode)) {
    k.chunk = PIPE_BUF;  // a writable pipe has a free page: PIPE_BUF bytes never block
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    k.chunk = 256;  // a terminal is writable once fewer than 256 bytes wait in it
  }
  return k;
}

class Session {
 public:
  Session(const Server& server, int out, const CancelToken& token, StdioOptions options)
      : server_(server),
        out_(out),
        outKind_(ClassifyOutput(out)),
        token_(token),
        options_(options),
        wake_(std::make_shared<WakePipe>()) {
    std::shared_ptr<WakePipe> wake = wake_;
    wakeCallback_ = token_.OnCancel([wake] { wake->Wake(); });
  }

  // Workers may still be writing after Run returns (the input ended): the token still
  // interrupts them until they are joined.
  ~Session() {
    Close();
    if (wakeCallback_) token_.RemoveCallback(wakeCallback_);
  }

  Status Run(int in);

 private:
  struct Job {
    Message message;
    CancelSource source;
    uint64_t serial = 0;
  };

  void HandleLine(std::string_view line);
  void Cancel(std::string_view params);
  void Enqueue(Message m);
  void Worker();
  void Close();
  void WriteLine(std::string line);

  const Server& server_;
  int out_;
  OutputKind outKind_;
  CancelToken token_;
  StdioOptions options_;
  // Wakes the reader's poll and a writer's poll when the token fires. Shared with the token
  // callback so that the descriptors outlive a callback that is running while the run ends.
  std::shared_ptr<WakePipe> wake_;
  uint64_t wakeCallback_ = 0;

  std::mutex outMu_;
  bool outBroken_ = false;
  Error outError_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool closing_ = false;
  uint64_t serial_ = 0;
  // Running and queued tool calls by raw request id, for notifications/cancelled.
  std::map<std::string, std::pair<uint64_t, std::function<void()>>> inflight_;
  std::vector<std::thread> workers_;
};

void Session::WriteLine(std::string line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(outMu_);
  if (outBroken_) return;
  size_t done = 0;
  while (done < line.size()) {
    // Once the token has fired, only what the descriptor takes at once is still written.
    const bool ending = token_.Cancelled();
    pollfd fds[2] = {{out_, POLLOUT, 0}, {wake_->fds[0], POLLIN, 0}};
    const bool can_wake = wake_->fds[0] >= 0 && !ending;
    int ready = poll(fds, can_wake ? 2 : 1, ending ? 0 : (can_wake ? -1 : 50));
    if (ready < 0) {
      if (errno == EINTR) continue;
      outBroken_ = true;
      outError_ = Errno("poll standard output", errno);
      return;
    }
    if (fds[0].revents == 0) {
      if (ending) {
        // A client that has stopped reading gets no more; the run is ending anyway.
        outBroken_ = true;
        outError_ = token_.Err().error();
        return;
      }
      continue;
    }
    const size_t want = std::min(line.size() - done, outKind_.chunk);
    ssize_t n = outKind_.socket ? send(out_, line.data() + done, want, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(out_, line.data() + done, want);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    outBroken_ = true;
    outError_ = Errno("write standard output", n < 0 ? errno : EIO);
    return;
  }
}

void Session::Cancel(std::string_view params) {
  // notifications/cancelled {"requestId": id, "reason": text}: cancels that call's token.
  json::Scanner s(params);
  s.SkipSpace();
  if (!s.Consume('{')) return;
  for (;;) {
    s.SkipSpace();
    std::string key;
    std::string_view raw;
    if (!s.ReadString(&key)) return;
    s.SkipSpace();
    if (!s.Consume(':') || !s.SkipValue(&raw)) return;
    if (key == "requestId") {
      std::function<void()> cancel;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = inflight_.find(std::string(raw));
        if (it != inflight_.end()) cancel = it->second.second;
      }
      if (cancel) cancel();
      return;
    }
    s.SkipSpace();
    if (!s.Consume(',')) return;
  }
}

void Session::Enqueue(Message m) {
  std::unique_lock<std::mutex> lock(mu_);
  while (queue_.size() >= kMaxQueued && !token_.Cancelled())
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  Job job;
  job.serial = ++serial_;
  job.source = WithCancel(token_);
  inflight_[m.id] = {job.serial, job.source.cancel};
  job.message = std::move(m);
  queue_.push_back(std::move(job));
  // Workers start on demand, up to the configured number.
  if (workers_.size() < static_cast<size_t>(std::max(1, options_.workers)))
    workers_.emplace_back([this] { Worker(); });
  cv_.notify_all();
}

void Session::Worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
    }
    std::optional<std::string> reply = server_.Dispatch(job.message, job.source.token);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = inflight_.find(job.message.id);
      if (it != inflight_.end() && it->second.first == job.serial) inflight_.erase(it);
    }
    // Detaches the call's token from the run's token.
    job.source.cancel();
    if (reply) WriteLine(std::move(*reply));
  }
}

void Session::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void Session::HandleLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() &&
         (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
    i++;
  if (i == line.size()) return;
  ParsedMessage p = ParseMessage(line);
  if (!p.message) {
    if (!p.errorResponse.empty()) WriteLine(std::move(p.errorResponse));
    return;
  }
  Message& m = *p.message;
  if (m.method == "notifications/cancelled") {
    Cancel(m.params);
    return;
  }
  if (m.method == "tools/call" && !m.IsNotification()) {
    Enqueue(std::move(m));
    return;
  }
  if (std::optional<std::string> reply = server_.Dispatch(m, token_)) WriteLine(std::move(*reply));
}

Status Session::Run(int in) {
  const std::shared_ptr<WakePipe>& wake = wake_;
  std::string pending;
  bool skipping = false;  // inside a line that was already refused as too long
  std::vector<char> buf(65536);
  auto overlong = [&] {
    WriteLine(ErrorResponse(
        {}, kInvalidRequest,
        "invalid request: message line exceeds " + std::to_string(options_.maxLine) + " bytes"));
  };
  for (;;) {
    if (Status st = token_.Err(); !st.ok()) return st;
    {
      std::lock_guard<std::mutex> lock(outMu_);
      if (outBroken_) return outError_;
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
    int n = poll(fds, wake->fds[0] >= 0 ? 2 : 1, wake->fds[0] >= 0 ? -1 : 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("poll standard input", errno);
    }
    if (fds[1].revents) continue;  // the token check above ends the run
    if (fds[0].revents == 0) continue;
    ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Errno("read standard input", errno);
    }
    if (got == 0) {
      if (!skipping && !pending.empty()) HandleLine(pending);
      return {};
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping && pending.size() + part.size() > options_.maxLine) {
        overlong();
        pending.clear();
        pending.shrink_to_fit();
        skipping = true;
      }
      if (!skipping) pending.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
      } else {
        HandleLine(pending);
        pending.clear();
        if (pending.capacity() > (1u << 20)) pending.shrink_to_fit();
      }
    }
  }
}

}  // namespace

Status RunStdio(const Server& server, int in, int out, const CancelToken& token,
                StdioOptions options) {
  Session session(server, out, token, options);
  return session.Run(in);
}

}  // namespace tw::mcp

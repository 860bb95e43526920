// A 64 MiB stream of mixed bytes through a pseudo-terminal pair: recorded by a serial session on
// one side, against `cat` draining the same kind of pty. Both runs count the bytes they receive.
// bench/serial_ingest.py times the same against `head -c`, with the session inside the running
// program polled through the bridge: that is the figure a user meets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/manager.h"

namespace tw::core {
namespace {

constexpr size_t kStream = 64u << 20;

struct RawPty {
  int master = -1, slave = -1;
  std::string name;
  RawPty() {
    char buf[128];
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (openpty(&master, &slave, buf, &t, nullptr) == 0) name = buf;
  }
  ~RawPty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

void WriteAll(int fd, size_t total) {
  // Mixed bytes, as a binary device sends: half of them are invalid UTF-8 and GBK.
  std::string block(65536, 'x');
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>((i * 7 + 13) & 0xFF);
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::write(fd, block.data(), std::min(block.size(), total - sent));
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      break;
  }
}

void BM_SerialSession64MiB(benchmark::State& st) {
  uint64_t received = 0;
  for (auto _ : st) {
    RawPty pty;
    Manager m;
    Config c;
    c.Kind = "serial";
    c.Port = pty.name;
    std::string id = *m.CreateSession(c);
    if (!m.Connect(id).ok()) {
      st.SkipWithError("connect failed");
      return;
    }
    close(pty.slave);  // the session holds its own descriptor
    pty.slave = -1;
    std::thread writer([&] { WriteAll(pty.master, kStream); });
    // Poll the counters only: a cursor past the end copies no records.
    const std::map<std::string, uint64_t> none = {{id, UINT64_MAX}};
    while ((received = m.SnapshotAfter(none).Sessions[0].RX) < kStream)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    writer.join();
    (void)m.Disconnect(id);
  }
  st.counters["bytes_received"] = static_cast<double>(received);
  st.counters["lost"] = static_cast<double>(kStream - received);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kStream));
}
BENCHMARK(BM_SerialSession64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CatDrain64MiB(benchmark::State& st) {
  for (auto _ : st) {
    RawPty pty;
    int out[2];
    if (pipe(out) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      // Only the pty's slave side may stay open here, or cat never sees the hang-up.
      close(pty.master);
      close(out[0]);
      int in = open(pty.name.c_str(), O_RDONLY | O_NOCTTY);
      close(pty.slave);
      dup2(in, 0);
      dup2(out[1], 1);
      execlp("sh", "sh", "-c", "cat | wc -c", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let cat open the slave
    WriteAll(pty.master, kStream);
    // Wait until cat has taken everything out of the slave's input queue, then hang up.
    for (int i = 0; i < 100000; i++) {
      int pending = 0;
      if (ioctl(pty.slave, FIONREAD, &pending) != 0 || pending == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(pty.master);
    pty.master = -1;
    char buf[64] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    st.counters["bytes_received"] = n > 0 ? std::stod(buf) : 0;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kStream));
}
BENCHMARK(BM_CatDrain64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tw::core

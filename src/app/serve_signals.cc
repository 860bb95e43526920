#include "app/serve_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tw::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The thread that blocked the signals first (main); it is the one that waits for them.
std::atomic<pid_t> g_waiter{0};

// Runs only on threads that existed before the signals were blocked (libraries start some
// while they load, before main): hands the signal to the waiting thread, which has it blocked,
// so it stays pending there for sigwait instead of ending the process.
void Forward(int sig) {
  int saved = errno;
  if (pid_t t = g_waiter.load(); t != 0) syscall(SYS_tgkill, getpid(), t, sig);
  errno = saved;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pid_t none = 0;
  if (g_waiter.compare_exchange_strong(none, static_cast<pid_t>(syscall(SYS_gettid)))) {
    struct sigaction sa {};
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace tw::app

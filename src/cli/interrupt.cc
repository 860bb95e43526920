#include "cli/interrupt.h"

#include <signal.h>
#include <time.h>

namespace tw::cli {

InterruptWatcher::InterruptWatcher() : source_(WithCancel(CancelToken::Background())) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, set] {
    // Short waits, so that the destructor can end the thread without sending a signal.
    timespec wait{0, 50 * 1000 * 1000};
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0) source_.cancel();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  stop_.store(true);
  thread_.join();
}

}  // namespace tw::cli

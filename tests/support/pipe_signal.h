// The process's SIGPIPE disposition for one test: ignored, as the program sets it at
// start-up (a server may then hand file blocks to the kernel, which cannot be told not to
// raise the signal), or at its default (the server copies them).
#pragma once

#include <signal.h>

namespace qelt::testing {

class PipeSignal {
 public:
  explicit PipeSignal(bool ignore) {
    struct sigaction sa {};
    sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &sa, &old_);
  }
  ~PipeSignal() { ::sigaction(SIGPIPE, &old_, nullptr); }
  PipeSignal(const PipeSignal&) = delete;
  PipeSignal& operator=(const PipeSignal&) = delete;

 private:
  struct sigaction old_ {};
};

}  // namespace qelt::testing

// Stepping a polled client (or a class built on it) on the benchmark's own thread.
#pragma once

#include "net/sockets/yq_idle_wait.h"

namespace qelt_bench {

// Steps c until it switches itself off, waiting between steps on what it names (the
// wait's cap only bounds a wait the client misjudged).
template <class Client>
void run_client(Client& c) {
  qelt::TIdle_Wait w;
  while (c.Active()) {
    w.Reset();
    c.execute();
    if (!c.Active()) break;
    c.Idle_Prepare(w);
    w.Wait(1000);
  }
}

}  // namespace qelt_bench

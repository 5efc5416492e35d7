// Takes the message area's mutex, says "held" on standard output and stops
// (SIGSTOP) holding it: a process that keeps the station waiting. The
// tests kill it; the next locker then takes the abandoned mutex over.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "messaging/messagearea.h"
#include "platform/namedmutex.h"

int main() {
  tolvane::NamedMutex mutex;
  if (!mutex.Open(tolvane::MessageAreaMutexName) || !mutex.Lock()) return 1;
  std::puts("held");
  std::fflush(stdout);
  raise(SIGSTOP);
  for (;;) pause();
}

// main.cpp -- tavrin-exporter: its flags (Flags.cpp), then the loop
// (Server.cpp and the files around it).

#include <malloc.h>
#include <sys/resource.h>

#include "Flags.h"
#include "Server.h"

int main(int argc, char** argv) {
  // One malloc arena for every thread: the loop does nearly all the work, and
  // an arena of its own for each resolver thread (and the one on the push
  // path) would keep pages that the process's RssAnon carries for good.
  mallopt(M_ARENA_MAX, 1);
  tavrin::Options options;
  int status = tavrin::ParseFlags(argc, argv, &options);
  if (status >= 0) return status;
  // One descriptor per probe and per scrape: use all the process may have.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return tavrin::Serve(options);
}

/* Preloaded into a program under test: the JACK client start that the
 * sound library makes inside Pa_Initialize never returns, as when a stale
 * lock of JACK's metadata store holds it for good. Before it blocks it
 * appends "frozen <thread id>" to the file named by PV_FROZEN_JACK_LOG. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

__attribute__((visibility("default"))) void* jack_client_open(const char* name, int options, int* status, ...) {
  (void)name;
  (void)options;
  (void)status;
  const char* path = getenv("PV_FROZEN_JACK_LOG");
  FILE* file = path && *path ? fopen(path, "ae") : NULL;
  if (file) {
    fprintf(file, "frozen %ld\n", (long)syscall(SYS_gettid));
    fclose(file);
  }
  for (;;) pause();
}

/* Preloaded into a program under test: appends every host name it resolves
 * and every internet address it connects to, one line each ("resolve <name>",
 * "connect <address>"), to the file named by PV_CONNECTION_LOG, then does
 * what was asked. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static void log_line(const char* kind, const char* what) {
  const char* path = getenv("PV_CONNECTION_LOG");
  if (!path || !*path) return;
  FILE* file = fopen(path, "ae");
  if (!file) return;
  fprintf(file, "%s %s\n", kind, what);
  fclose(file);
}

/* Proves the library was loaded into the program. */
__attribute__((constructor)) static void announce(void) { log_line("loaded", "1"); }

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                        const struct addrinfo* hints, struct addrinfo** res) {
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (node) log_line("resolve", node);
  return real ? real(node, service, hints, res) : EAI_FAIL;
}

__attribute__((visibility("default"))) int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  connect_fn real = (connect_fn)dlsym(RTLD_NEXT, "connect");
  char text[INET6_ADDRSTRLEN] = "";
  if (addr && addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &((const struct sockaddr_in*)addr)->sin_addr, text, sizeof text);
    log_line("connect", text);
  } else if (addr && addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &((const struct sockaddr_in6*)addr)->sin6_addr, text, sizeof text);
    log_line("connect", text);
  }
  return real ? real(fd, addr, len) : -1;
}

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

// Process entry. The full command dispatch grows here as the shell is built.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Parlovance %s\n", PARLOVANCE_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("Usage: parlovance [--version] [--help]\n");
      return 0;
    }
  }
  std::fprintf(stderr, "parlovance: the desktop application is not built yet; see README.md\n");
  return 2;
}

// The `vaxo` executable. The command line itself belongs to the host; until the entry facade
// lands this only proves that everything links.
#include <csignal>
#include <cstdio>

int main() {
  // A closed pipe to a child or to standard error must be an error, not a crash.
  std::signal(SIGPIPE, SIG_IGN);
  std::fputs("vaxo: the command line is not built yet\n", stderr);
  return 2;
}

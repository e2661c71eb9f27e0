// The agent build that lives in an install slot. This release does no work: it exits at once.
#include <cstdio>
#include <cstring>

#include <tavrel/version.h>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) std::printf("tavrel-agent %s\n", tavrel::kVersion);
  return 0;
}

#include <cstdio>
#include <cstring>
#include <string>

#include "base/diagnostics.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    velmora::diag::stdout_line(std::string("velmora-runner ") + VELMORA_VERSION);
    return 0;
  }
  velmora::diag::stderr_line("usage: velmora-runner [options] <artifact.velart>");
  return 2;
}

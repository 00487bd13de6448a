// tessaly-clipboard-keeper SELECTION: owns the X selection with the content on its standard
// input and serves it until another program takes the selection. Tessaly starts it when it
// gives the user's clipboard back, so the content does not end with Tessaly.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/x11/SelectionKeeper.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::string(argv[1]) != "CLIPBOARD" && std::string(argv[1]) != "PRIMARY")) {
    std::fprintf(stderr, "usage: tessaly-clipboard-keeper CLIPBOARD|PRIMARY < content\n");
    return 64;
  }
  return platform::x11::runKeeper(argv[1], STDIN_FILENO, STDOUT_FILENO);
}

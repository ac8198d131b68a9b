// Stands in for the node in the command-line tests where the real node cannot end the way the
// test needs on this machine (root may bind any port): prints the line in
// MOX_STANDIN_NODE_SAYS and ends with code 1, as a node that cannot start does.

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(
        "usage: standin-node-posix\n"
        "Stands in for mox-node in the command-line tests: prints $MOX_STANDIN_NODE_SAYS and ends "
        "with code 1.\n",
        stdout);
    return 0;
  }
  if (const char* line = std::getenv("MOX_STANDIN_NODE_SAYS")) std::puts(line);
  return 1;
}

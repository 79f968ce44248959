#include <iostream>
#include <string>
#include <vector>

#include "cmd/tavmo/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavmo::cmd::Execute(args, std::cout, std::cerr);
}

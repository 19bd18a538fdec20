#include "cli/app.hpp"

#include <cstdio>

namespace zarn::cli {

int Main(int, char**) {
  std::printf("zarnctl version 1.10.1.0\n");
  return 0;
}

}  // namespace zarn::cli

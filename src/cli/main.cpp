#include "cli/app.hpp"

int main(int argc, char** argv) { return zarn::cli::Main(argc, argv); }

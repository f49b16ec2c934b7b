// The executable: everything else is the library.
#include "cli/cli.h"

int main(int argc, char** argv) { return tesselMain(argc, argv); }

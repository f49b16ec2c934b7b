// The executable: everything else is the library.
#include "cli.h"

int main(int argc, char** argv) { return tesselMain(argc, argv); }

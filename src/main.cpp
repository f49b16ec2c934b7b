#include "markdown/markdown.h"
#ifndef TESSEL_NO_MAIN
int main() { return 0; }
#endif

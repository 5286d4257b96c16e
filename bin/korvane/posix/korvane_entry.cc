// Process entry: the arguments arrive as the system gave them (UTF-8 on the
// systems this build runs on).

#include "korvane.h"

int main(int argc, char **argv) { return korvane_main(argc, argv); }

/*
 * Hands the arguments to cli_main, which ends the process itself.
 */
#include "cli/cli_main.h"

int main(int argc, char** argv) { velmora::cli::cli_main(argc, argv); }

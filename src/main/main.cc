/*
 * Program entry point that hands the raw arguments to run_main and exits with its status.
 */
#include "main/cli.h"

int main(int argc, char** argv) { return keplux::run_main(argc, argv); }

/*
 * Program entry point: passes the command line to wvunek_run and returns its result.
 */
#include "wvunek.h"

int main(int argc, char** argv) { return wvunek_run(argc, argv); }

/*
 * Hands the command line to process_entry and returns its status.
 */
#include "main/main.h"

int main(int argc, char** argv) { return ostrel::process_entry(argc, argv); }

// tessel_cli: demonstrates and self-tests the SDK. One command per process.
#include "commands.h"

int main(int argc, char **argv) { return cmd_dispatch(argc, argv); }

// tessel_link: carries telemetry text over a narrow, lossy link as small tagged frames.
#include "link_tool.h"

int main(int argc, char **argv) { return tessel::link::tool::link_main(argc, argv); }

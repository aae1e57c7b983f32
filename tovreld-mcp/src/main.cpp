// tovreld-mcp: the Model Context Protocol bridge an assistant starts to reach the daemon.
#include "bridge.hpp"

int main(int argc, char** argv) { return tovrel::mcp::run_bridge(argc, argv); }

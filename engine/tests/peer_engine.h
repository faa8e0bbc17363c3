// The outside inference engine of the comparisons: the npm package
// node-llama-cpp (pinned 3.21.1, its prebuilt CPU build), installed into
// the build folder on first use.
#pragma once

#include <string>

// The node_modules folder with the package, installing it when absent;
// "" with the reason in *why when it cannot be had.
std::string peer_modules(std::string* why);

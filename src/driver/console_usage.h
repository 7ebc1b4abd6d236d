// The usage text for a developer who runs the updater by hand on Linux. The
// Windows build has no console to print it on: there "--help" is an
// argument count like any other, logged and refused.
#pragma once

namespace bm {

// Prints the usage on standard output and gives true when the only argument
// is "--help" or "-h" and the build has a console; otherwise does nothing.
bool print_usage_if_asked(int argc, char** argv);

}  // namespace bm

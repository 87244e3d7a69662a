// The start-up floor: a C++ program that does nothing, built with the
// utility's flags and linkage. It makes one call into the C++ runtime so
// that, like the utility, it loads libstdc++ at start-up; with an empty main
// the linker would drop the library and this would time a C program.
#include <exception>

int main() { return std::uncaught_exceptions(); }

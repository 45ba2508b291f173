// tillerwise-beta: the desktop program.

#include "lib/run.hpp"

int main() { return tillerwise::shell::run(); }

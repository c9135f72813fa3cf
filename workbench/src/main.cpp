// Entry of the `kivo-vantle` workbench.
#include "startup.hpp"

int main(int argc, char** argv) { return kivo_vantle::main(argc, argv); }

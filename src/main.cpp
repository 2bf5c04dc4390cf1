#include "lib/run.hpp"

int main(int, char**) { return pelora::run(); }

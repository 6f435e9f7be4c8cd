#include "main/Driver.h"

int main(int argc, char** argv) { return velmora::runVelmora(argc, argv); }

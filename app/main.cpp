#include "app/stages.h"

int main(int argc, char** argv) { return kravikmain(argc, argv); }

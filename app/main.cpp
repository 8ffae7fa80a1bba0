/*
 * Runs the process setup first, then returns the player's status.
 */
#include "app/stages.h"
#include "core/platform.h"

int main(int argc, char** argv) {
    startprocess(argc, argv);
    return kravikmain(argc, argv);
}

// The whole run of the player, stage by stage.
#pragma once

// The command line, start-up, frame-rate selection, audio start, file
// choice, reading, synthesis and playback. Returns only for --help and
// --version (0), a bad command line (2) or a start-up failure (-1, 1, 2).
int kravikmain(int argc, char** argv);

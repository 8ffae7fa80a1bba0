// The whole run of the player, stage by stage.
#pragma once

// Start-up, frame-rate selection, audio start, file choice, reading,
// synthesis and playback. Returns only on a start-up failure (-1, 1, 2).
int kravikmain(int argc, char** argv);

// Takes the path from the command line when there is exactly one argument,
// cut to its first 255 bytes.
void takecommandline(int argc, char** argv);

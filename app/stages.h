// The whole run of the player, stage by stage.
#pragma once

// Start-up, frame-rate selection, audio start, file choice, reading,
// synthesis and playback. Returns only on a start-up failure (-1, 1, 2).
int kravikmain(int argc, char** argv);

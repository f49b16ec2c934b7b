// The command line: the arguments in, a run of the chosen mode out. It sets
// up what every run shares (the colour switch, the broken-pipe signal, the
// working folder, the start-up line) and hands over to the walk.
#pragma once

// The whole program. Returns the exit status of a run that meets no fatal
// failure; a fatal failure ends the process from inside.
int tesselMain(int argc, char** argv);

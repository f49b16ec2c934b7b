// The command line: the arguments in, a run of the chosen mode out. It sets
// up what every run shares (the colour switch, the broken-pipe signal, the
// working folder, the start-up line) and hands over to the walk.
#pragma once

#include <string>

// The local date and time as the start-up line shows them:
// "YYYY/MM/DD HH:MM:SS".
std::string localDateTime();

struct Options;
struct RunReport;

// One run of the mode the options ask for: the build into -o DIR, or the
// default mode, each copy beside its page.
void runSite(const Options& options, RunReport& report);

// The whole program. Returns the exit status of a run that meets no fatal
// failure; a fatal failure ends the process from inside.
int tesselMain(int argc, char** argv);

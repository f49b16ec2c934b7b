// The clock as the console shows it: the start-up line and the lines of the
// watch mode stamp themselves with the local date and time.
#pragma once

#include <string>

// The local date and time as the start-up line shows them:
// "YYYY/MM/DD HH:MM:SS".
std::string localDateTime();

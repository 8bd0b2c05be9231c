// Command-line arguments.
#pragma once

// Removes the surrounding double quotes of every argument that begins and ends with one (at
// least two characters long) in place: argv[i] then points one character further and the
// closing quote becomes the terminator. Other arguments, and null entries, stay. Every program
// calls it first in main, since the launcher quotes words that may hold blanks.
void removebe(int argc, char** argv);

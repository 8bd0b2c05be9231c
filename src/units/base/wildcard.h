// Matching names against masks with "*" and "?".
//
// "?" matches any one character. "*" followed by a character c skips the name up to the first
// c (no backtracking: it stops at the first occurrence); c itself is then compared literally.
// "*" at the end of the mask matches the rest. No state; any thread; null texts count as empty.
#pragma once

// How many characters of pcStr the mask matches; *piMl (when not null) receives how many mask
// characters were used.
int strlenmask(const char* pcStr, const char* pcMask, int* piMl);

// True when the mask matches the whole of pcStr and every mask character left over is "*".
bool strmask(const char* pcStr, const char* pcMask);

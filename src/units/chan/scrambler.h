// The scrambler of the built-in CA certificates. It hides the certificates from a casual look
// at the program file; it is not encryption. Thread-safe: no state.
//
// For a key K of L bytes (its text length) the key-stream byte for index a is the byte that
// begins at nibble a of K read cyclically as 4-bit nibbles, high nibble first, minus a / L,
// modulo 256.
#pragma once

// The key-stream byte for index a of a key of ulKeyLen bytes (0 when the key is empty).
int FullPC(unsigned long a, unsigned long ulKeyLen, const char* pccKey);

// Scrambles (cDir != 0) or unscrambles (cDir == 0) ulLen bytes of pcBuf in place with the key
// pccKey (a zero-terminated text). An empty or null key leaves the buffer unchanged. Returns 0.
long axcoder(char* pcBuf, unsigned long ulLen, const char* pccKey, char cDir);

// Writes the scrambled bytes of the file pccIn, padded with scrambled zero bytes up to
// iOutLen, to the file pccOut: as C source text ("const char *pccPass=..."; "unsigned char
// mucB[n]={ 0x..,...};") or, with iRaw, as raw bytes. Writes nothing when either file cannot
// be opened. Returns 0.
long forcdef(const char* pccIn, const char* pccOut, const char* pccKey, int iOutLen, int iRaw);

// The session's work on message bytes: headers, the break request, the checks of the proxy's
// answers and the EFTACK rewrites of the login. Pure functions on their arguments (answers
// come from another process and are checked before they are read); any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "units/eftp/workid.h"
#include "units/base/types.h"

// The print lines "32" of the running operation, oldest first.
typedef std::vector<tString> tLogBase;
typedef tLogBase* ptLogBase;

// Reads the 14-byte header at pcBuf (14 readable bytes): the work id (first byte high), the
// terminal id (bytes 2 to 11) and, when piL is given, the data length (EFTPParsDLen; 0 when
// unreadable). Returns 3 when the work id ends an operation (its first character is not "1"
// to "8", or is "4" or "7", or the work id is "33"), else 0.
int EFTePars(const char* pcBuf, tEFTPWorkId& oEPWId, tString& oId, int* piL);
// Writes the break request "33" + oId + "00" into pcBuf (14 bytes); returns 14, or 0 and
// writes nothing when oId is not ten characters.
int do_eft_break(char* pcBuf, const tString& oId);
// Empties a print-line stack (nothing for none).
void LogBaseClear(ptLogBase poLogBase);

// The data length the header at pbMsg (14 readable bytes) declares; -1 when its length field
// holds no length.
long EFTDeclaredLength(const unsigned char* pbMsg);

enum tEFTAnswerCheck {
  eEFTAok = 0,      // an EFTP message: a header and exactly the data its length field declares
  eEFTAhello = 1,   // the block "HELLO", which is never an answer
  eEFTAshort = 2,   // shorter than a header
  eEFTAlength = 3,  // the length field is unreadable or declares another length than the
                    // block holds (also any data of 12288 bytes and more, whose raw length
                    // field reads as text)
};
// Checks a block of lLen bytes read from the proxy before any of it is taken as an answer.
tEFTAnswerCheck EFTCheckAnswer(const unsigned char* pbBlock, size_t lLen);

// The login request as a terminal that confirms its results is asked: a "30" without data
// gets the data "4", one with the data "1" gets "5" (header rebuilt); any other message comes
// back as it is. oReq must have passed EFTCheckAnswer's rules (header and declared data).
tString EFTAckLoginRequest(const tString& oReq);
// A login answer "31" (checked by EFTCheckAnswer) as the cash desk is to see it, and in
// *pfFlag the terminal's acknowledgement flag. With fEftAck and data "4x" the answer loses its
// data (flag: x is "1"); with data "5yx" the first byte becomes "1" and a third byte is
// dropped (flag: x is "1"); the header is rebuilt. Anything else comes back as it is, flag
// false; so does any message that is not a "31".
tString EFTAckLoginAnswer(const tString& oMsg, bool fEftAck, bool* pfFlag);

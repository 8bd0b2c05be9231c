// Result codes of a cash-desk step and the coded messages the cash desk reads.
//
// Two transformations end every step of the cash-desk session: the proxy's coded error
// answers ("5X", a two-character code and an English text) get a national-language text when
// the till's code page is 1251, and the internal results are turned into the few values the
// cash desk sees, with a "5X" result message in its answer buffer.
//
// National texts are stored as code page 1251 bytes. The tables are constant; the functions
// keep no state and are safe on any thread, each on its own buffer.
#pragma once

#include <cstddef>

#include "units/base/types.h"

// Internal results of a step.
enum tEFTErr : int {
  eEFTElost = -1,     // no "HELLO" or no answer within the wait
  eEFTEnone = 0,      // an answer was copied (or the request sent); the operation goes on
  eEFTEempty = 1,     // the handle is none
  eEFTEbadsts = 2,    // the session's status is bad
  eEFTEunsupcmd = 3,  // the answer ends the operation; always turned into 9 or 10
  eEFTEwrparams = 4,  // no request while no operation runs
  eEFTEbusy = 5,      // a request with another terminal id while an operation runs
  eEFTEupip = 6,      // the pipe pair could not be opened or is not ready
  eEFTEinuse = 7,     // another call of this session is in progress
  eEFTEvmabs = 8,     // the proxy could not be started
  eEFTEfinok = 9,     // the operation ended with "#0"
  eEFTEfiner = 10,    // ended with another closing message, or refused by the pause
  eEFTEwpoint = 11,   // the handle is not a live session
  eEFTElatewait = 12,  // a request while a given-up operation's answers still wait: refused
  eEFTEtidbusy = 13,   // the terminal's own lock stayed held by a live operation: refused
};

// The answer buffer the cash desk hands in holds this many bytes.
enum : size_t { kEFTAnswerBufLen = kMsgBufLen };

// One row of a message table.
struct tEFTMesg {
  const char* pccCod;  // the code: of a "5X" error, or a result written as text
  long lCP;            // the code page of pccMsg
  const char* pccMsg;  // the national text
  const char* pccRep;  // MesgRm: the English words the national text replaces, or none;
                       // MesgRet: the English message
};

enum : size_t { kMesgRmRows = 14, kMesgRetRows = 13 };

// National texts of the proxy's "5X" codes, searched in order.
extern const tEFTMesg MesgRm[kMesgRmRows];
// The library's own result messages, keyed by the result as an unsigned 16-bit number in
// decimal with at least two digits ("01", "10", "65535").
extern const tEFTMesg MesgRet[kMesgRetRows];

// Rewrites a "5X" answer at the start of pchOutBuffer (kEFTAnswerBufLen bytes) with the
// national text of its code, when oErr is 0, 9 or 10, the data has at least the two code
// bytes and MesgRm has a row of that code whose code page is lCP. A row with English words
// replaces only their first occurrence in the text and keeps the rest; without them, or when
// they are not found, the whole text is replaced. The old message's bytes are zeroed and the
// new one is written in their place, followed by a NUL when there is room. Returns 1 when it
// rewrote the buffer, else 0 (no buffer, another work id, no matching row, a text that already
// holds the row's national text, a length field that is unreadable or runs past the buffer,
// or a new message that would not fit the buffer: then the buffer is unchanged).
int eftp_msgmod(char* pchOutBuffer, tEFTErr oErr, long lCP);

// What changeRet reads of the session; the session fills it from its own members.
struct tEFTRetView {
  const tString* poId;  // the terminal id of the running operation, or none
  long lCP;             // [TILL] CP
  bool fOldRet;         // [TILL] OLDRET
};

// The value a step returns to the cash desk, from the internal result ret (the session status
// shifted left by 16 joined with the result; only the low 16 bits count).
// - Results 1 and 11, or no session (poSelf none): the English message with the terminal id
//   "??????????", and 9, in every mode.
// - Default mode: 0 stays 0; any other result becomes 9, and unless it is 9 a "5X" message with
//   the session's terminal id and the MesgRet text of the result (national when its code page
//   is the session's, else English; "XXSome return code: <code>" without a row) is written
//   to pchOutBuffer when one is given, followed by a NUL.
// - OLDRET mode: the result as an unsigned 16-bit number (-1 gives 65535); nothing is written.
int changeRet(const tEFTRetView* poSelf, char* pchOutBuffer, int ret);

// The test driver's command line and the request it builds from it.
//
//   kiv_dt [-E | -<other>] [<terminal id> [<operation> [<argument> ...]]] [b<count>]
//
// "-E" logs in with the data "1" (and takes the terminal id from the login answer when it is
// all zeros); any other option of one letter ("-N") skips the login; "-h", "--help" and
// "-?" ask for the usage line, and any other option is refused. A last argument "b<count>"
// makes the idle function ask for a break once that many answers have arrived. The terminal
// id is padded on the left with "0" to ten characters; a longer one is refused (cutting it
// would run the operation on another terminal); without one a fixed default is used. The
// operation is one character (two after ":"), its arguments the fields of the request (see
// kDtOperations in dt_request.cc). No state; any thread.
#pragma once

#include <vector>

#include "units/base/types.h"

// str = data when data is given; then padded with ch in front up to iLen characters, or cut
// to its last iLen characters.
void LeftPad(tString& str, int iLen, char ch, const char* data);
// The same with ch appended at the end; a longer text keeps its first iLen characters.
void RightPad(tString& str, int iLen, char ch, const char* data);

// The terminal id used when the command line gives none.
extern const char kDtDefaultTid[];
// The usage line kiv_dt prints on standard error for a command line it cannot use.
extern const char kDtUsage[];

enum tDtLogin { eDtLoginPlain, eDtLoginExtended, eDtLoginNone };

struct tDtCommand {
  tDtLogin oLogin = eDtLoginPlain;
  int iBreak = 0;            // the break count; 0: never ask for a break
  tString oTid;              // ten characters
  bool fDefaultTid = false;  // no terminal id on the command line
  bool fOperation = false;   // an operation follows the login
  char mcWid[2] = {0, 0};    // its work id
  tString oData;             // its data (for "37": the flag is its first byte)
  tString oError;            // non-empty: the command line is not usable (the line to log)
  tString oProblem;          // non-empty: what standard error says before the usage line
  bool fHelp = false;        // the usage line was asked for; nothing else is done
};

// Parses the arguments after the program name (quotes already removed).
tDtCommand ParseDtCommand(const std::vector<tString>& oArgs);

// The request "<work id><terminal id><length><data>"; empty when the data is too long for a
// header or for the 16384 bytes of a request.
tString DtRequest(const char* pcWid, const tString& oTid, const tString& oData);

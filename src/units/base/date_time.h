// The 14-character time stamp "YYYYMMDDhhmmss" and its derived formats.
//
// No shared state; any thread (the system conversions used are the reentrant ones, but a
// change of TZ while another thread converts is the caller's affair).
#pragma once

#include <ctime>

#include "units/base/types.h"

// Formats of tDateTame::Get.
enum tDTType {
  eDTTasis = 0,          // all 14 characters
  eDTTyymmddhhmmss = 1,  // characters 2 to 13
  eDTTmmddhhmmss = 2,    // characters 4 to 13
  eDTThhmm = 3,          // characters 8 to 11
  eDTThhmmss = 4,        // characters 8 to 13
  eDTTyymmdd = 5,        // characters 2 to 7
  eDTTref = 6,           // last year digit, day of the year, hour: "%1d%03d%02d", local time
  eDTTvmft = 7,          // "%08x.zip": UTC seconds since 2009-01-01 00:00:00, cut to 32 bits
  eDTTvmfi = 8,          // "%08x.001": the same number
};

// A time stamp: 14 characters, no terminator. A new stamp holds 14 blanks.
struct tDateTame {
  char mcDT[14] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

  // The current time, local (fLocal) or UTC. On failure 14 blanks and false.
  bool Fill(bool fLocal);
  // Takes oStr when it has exactly 14 characters; otherwise false and unchanged.
  bool Assign(const tString& oStr);
  // oStr = the stamp in format oDTT (unknown values: eDTTasis). eDTTref, eDTTvmft and eDTTvmfi
  // give the empty text when the stamp does not convert to a calendar time.
  void Get(tString& oStr, tDTType oDTT) const;
  // Assign(oInOut), then Get(oInOut, oDTT); false (unchanged) when oInOut is not 14 characters.
  bool Convert(tString& oInOut, tDTType oDTT);
};

// The calendar time of the 14-character stamp mcDaTin (only its first 14 bytes are read, so it
// need not be terminated): read as local time when fLocal is set, else as UTC. Each of the six
// fields must be all decimal digits; out-of-range fields are normalised as mktime does. Returns
// -1 on failure (a null stamp, a non-digit, a failed conversion). When poTm is not null it
// receives the broken-down form of the result, local (fLocal) or UTC.
long MakeLocTm(tm* poTm, const char* mcDaTin, char fLocal);

// The pause a cash desk must leave between the end of one operation and the request that
// starts the next.
//
// The pause depends on the work id of the operation and on whether it ended well. It comes
// from eftpos.cfg, section COMMON: DefaultOkTimeout and DefaultNOkTimeout (8 s each by
// default), overridden per work id XY by TimeoutAfter-XY-Ok and TimeoutAfter-XY-NOk. Without
// such a key a login "30" pauses 2 s after either end, "51" and "54" 3 s, anything else the
// defaults. All pauses are whole seconds; a negative value counts as 0 and a value above
// kTOmaxSeconds as kTOmaxSeconds, so that no pause can overflow when it becomes milliseconds.
//
// The cash-desk session refuses a starting request while the pause runs (Refuses); the test
// driver waits the pause itself. A tTOmanager is a plain value owned by its user and used by
// one thread at a time; it keeps no reference to the configuration it was given.
#pragma once


#include "units/eftp/workid.h"
#include "units/base/types.h"
#include "units/ini/ini.h"

typedef CSimpleIniA* pSimpleCfg;

// The largest pause in seconds (about 68 years): larger values in the file are cut to it.
constexpr long kTOmaxSeconds = 0x7FFFFFFF;

typedef struct tTOmanager {
  long lReqTOlimCok = 0;   // common pause after a good end
  long lReqTOlimLok = 0;   // pause after a good login: 2 once GetCommonTO ran
  long lReqTOlimCbad = 0;  // common pause after a bad end
  long lReqTOlimLbad = 0;  // pause after a bad login: 2 once GetCommonTO ran
  long lReqTOlimW = 0;     // the pause in force; 0 means none
  long lReqTOlimWok = 0;   // the current operation's pause after a good end
  long lReqTOlimWbad = 0;  // the current operation's pause after a bad end
  tTicks oReqTOcur = 0;    // tick count when the last step ended; 0: no step yet
  tString oNameT;          // "TimeoutAfter-" and the current work id's two characters

  // Reads DefaultOkTimeout and DefaultNOkTimeout (8 when absent or not a number) from
  // [COMMON] of poCfg (none: the defaults), sets the login pauses to 2, and forgets any
  // pause in force and any step (a fresh session accepts its first request at once).
  void GetCommonTO(const CSimpleIniA* poCfg);
  // Chooses the pauses of an operation whose request has the work id oEPWId (its wire
  // characters): the built-in ones, each overridden by [COMMON] TimeoutAfter-XY-Ok / -NOk
  // when present. Leaves "TimeoutAfter-XY" in oNameT and puts the good-end pause in force.
  void GetLocalTO(const CSimpleIniA* poCfg, tEFTPWorkId oEPWId);
  // Puts the current operation's bad-end (fBad) or good-end pause in force.
  void ModLocalTO(bool fBad);
  // Notes that a step ended now.
  void SetReqTC();
  // True when a starting request must be refused now: a pause is in force, a step has
  // ended, and no more than the pause has passed since then.
  bool Refuses() const;
} tTOmanager;

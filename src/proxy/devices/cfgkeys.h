// The sections and keys of veltamgl.cfg and of a till's own file (<home><till id>.cfg, merged
// over it) that a program of the system reads, so that one no program reads (most often a
// misspelt one such as ADRR or LOGFLIE) is named in the log instead of being passed over.
//
// Read from veltamgl.cfg: [ENV] LOGFILE, LOGLEVEL, LOGMEGSIZE; [TILL] ID, GID, PRINTER,
// UPDATE, CP, BREAK, OLDRET, UPIPH (set by kiv_vm itself); [AUTH], [FT] and [PROXY] TYPE,
// ADDR, TO, FMT, PPORT, PSYNC, DETECT, SSLTO, and [PROXY] EFTACK, EEFT; [EEFT] WPATH; [CHQIGN]
// any key. The till's own file is merged after the till has read its [TILL] keys and the
// logger and the library never read it: of [TILL] only ID (and UPIPH) is read from it, and
// nothing of [ENV].
//
// Thread safety: no state; the configuration object must not change meanwhile.
#pragma once

#include "units/ini/ini.h"

enum tCfgFileKind {
  eCFKglobal = 0,  // veltamgl.cfg
  eCFKtill = 1,    // the till's own file, merged over veltamgl.cfg
};

// True when a program reads [pccSection] pccKey from a file of that kind (names compared
// without regard to case, as the INI reader compares them).
bool CfgKeyRead(tCfgFileKind oKind, const char* pccSection, const char* pccKey);

// Logs at the error level one warning per section and per key of oCfg that no program reads
// from a file of that kind, naming pccFile, the section and the key (never the value: a
// misplaced line may hold anything). Returns the number of warnings written.
int WarnUnreadKeys(const CSimpleIniA& oCfg, tCfgFileKind oKind, const char* pccFile);

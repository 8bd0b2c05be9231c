// Loading an INI file that a person may have got wrong, and saying why it did not load.
//
// Thread-safe: no state.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "units/ini/ini.h"

// CSimpleIniA::LoadFile(pccPath) on oIni, except that a directory is refused as the system
// refuses to read one (SI_FILE, EISDIR): the reader would take its size for a file's and ask
// for more memory than there is. *piErr (when given) gets the errno of the failure, 0 on
// success.
inline SI_Error IniLoadFile(CSimpleIniA& oIni, const char* pccPath, int* piErr) {
  struct stat st;
  int iErr = 0;
  SI_Error rc = SI_FILE;
  if (pccPath != nullptr && stat(pccPath, &st) == 0 && S_ISDIR(st.st_mode)) {
    iErr = EISDIR;
  } else {
    errno = 0;
    rc = oIni.LoadFile(pccPath);
    iErr = rc < 0 ? errno : 0;
  }
  if (piErr != nullptr) *piErr = iErr;
  return rc;
}

// Why IniLoadFile failed with rc and iErr, in words for the person who has to mend it: the
// system's reason when the file could not be opened or read ("No such file or directory",
// "Permission denied", "Is a directory"), else what the reader reports.
inline std::string IniLoadFailure(SI_Error rc, int iErr) {
  if (rc == SI_FILE && iErr != 0) return std::strerror(iErr);
  if (rc == SI_NOMEM) return "too large to be read";
  return "not readable as an INI file (reader error " + std::to_string(static_cast<int>(rc)) + ")";
}

// Loading an INI file that a person may have got wrong, and saying why it did not load.
//
// Thread-safe: no state.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "units/files/file_io.h"
#include "units/ini/ini.h"

// Loads the file pccPath into oIni as CSimpleIniA::LoadFile does, except that the file is
// read through kiv_files::ReadRegularFile: its open never waits for another process, and only
// a regular file is read. A directory (EISDIR) and anything else that is not a regular file (a
// FIFO, a device: kiv_files::kErrNotRegular) are refused at once with SI_FILE, as a missing
// file (ENOENT) or one that cannot be opened or read is (the system's errno); SI_NOMEM when
// the file's size cannot be had in memory; what the reader reports for the bytes read. An
// empty file loads as nothing (SI_OK). *piErr (when given) gets the reason of an SI_FILE or
// SI_NOMEM, 0 otherwise.
inline SI_Error IniLoadFile(CSimpleIniA& oIni, const char* pccPath, int* piErr) {
  std::string oData;
  int iErr = kiv_files::ReadRegularFile(pccPath, SIZE_MAX, oData);
  SI_Error rc;
  if (iErr == ENOMEM) {
    rc = SI_NOMEM;
  } else if (iErr != 0) {
    rc = SI_FILE;
  } else {
    rc = oIni.LoadData(oData.data(), oData.size());
  }
  if (piErr != nullptr) *piErr = iErr;
  return rc;
}

// True when IniLoadFile refused the file for not being a regular file (a directory, a FIFO, a
// device): something is in the file's place that the person who set it up did not mean.
inline bool IniNotRegular(SI_Error rc, int iErr) {
  return rc == SI_FILE && kiv_files::NotRegularFile(iErr);
}

// Why IniLoadFile failed with rc and iErr, in words for the person who has to mend it: the
// system's reason when the file could not be opened or read ("No such file or directory",
// "Permission denied", "Is a directory"), "not a regular file" for a FIFO or a device, else
// what the reader reports.
inline std::string IniLoadFailure(SI_Error rc, int iErr) {
  if (rc == SI_FILE && iErr != 0) return kiv_files::FileReadFailure(iErr);
  if (rc == SI_NOMEM) return "too large to be read";
  return "not readable as an INI file (reader error " + std::to_string(static_cast<int>(rc)) + ")";
}

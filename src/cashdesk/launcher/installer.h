// The update installer as the launcher calls it, with updtlock.lck held.
//
// The installer itself (scan of the download directory, the updater kiv_vu and its exit
// codes) arrives with its own change; until then no package waits: FindUpdate always answers
// 0 and the launcher goes straight on to start the proxy.
#pragma once

#include "cashdesk/launcher/launcher.h"

// 1 when a package waits (its name in oUpdtN, its path in oUpdtS, fUpdPck set), else 0. Sets
// fUpdImp whenever it could open the terminal's update list.
int FindUpdate(ptVeltaSGlData poVSGD);
// The number of other terminals' lock files that could not be taken; every one that could be
// taken has been removed.
int GetNumCId(ptVeltaSGlData poVSGD);
// Installs the package found: 3 installed, -2 not installed, -3 the new updater failed.
// Always releases updtlock.lck.
int Unpack(ptVeltaSGlData poVSGD);

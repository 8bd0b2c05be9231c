// The device table of the proxy: device number -> device, each entry owning its device.
//
//   1 EEPpos    the till ([TILL], <till id>.cfg, [CHQIGN])
//   2 MIXonline the authorisation host ([AUTH])
//   3 FIonline  the update server ([FT])
//   4 VMproxy   the terminal device that runs the session ([PROXY], [TILL] UPIPH)
//   5 VMprofk   the DUZed service ([PROXY] EEFT, [EEFT])
//
// Thread safety: the table is used by the program's main thread only.
#pragma once

#include <map>

#include "proxy/devices/ivmstd.h"
#include "units/ini/ini.h"

typedef std::map<unsigned int, IVMstd*> tVMDevices;

// Destroys any device under n, then creates device n with the four constructor arguments and
// stores it under n. True when an object was created, whatever its status (read it with
// GetStatus). For a number outside 1 to 5 stores a null entry under n and returns false.
bool DeviceCreate(tVMDevices& oMap, unsigned n, tString& oHome, tString& oParams, SqueezeT& oST,
                  CSimpleIniA& oCfg);
// Deletes the device under n (stopping its thread) and erases the entry: true; false when the
// table has no entry under n.
bool DeviceDestroy(tVMDevices& oMap, unsigned n);

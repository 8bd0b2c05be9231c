/*
 * Keeps the device table filled by number. DeviceCreate first destroys whatever the number holds,
 * so re-creating a device never leaves the old one behind. It then picks the class by number and
 * stores the result, even a null one. DeviceDestroy deletes the owned device and erases its entry.
 */
#include "proxy/app/devtable.h"

#include "proxy/devices/eeppos.h"
#include "proxy/devices/fionline.h"
#include "proxy/devices/mixonline.h"
#include "proxy/devices/vmprofk.h"
#include "proxy/session/vmproxy.h"

bool DeviceCreate(tVMDevices& oMap, unsigned n, tString& oHome, tString& oParams, SqueezeT& oST,
                  CSimpleIniA& oCfg) {
  DeviceDestroy(oMap, n);
  IVMstd* poDev = nullptr;
  switch (n) {
    case 1:
      poDev = NewPOS(oHome, oParams, oST, oCfg);
      break;
    case 2:
      poDev = new MIXonline(oHome, oParams, oST, oCfg);
      break;
    case 3:
      poDev = new FIonline(oHome, oParams, oST, oCfg);
      break;
    case 4:
      poDev = new VMproxy(oHome, oParams, oST, oCfg);
      break;
    case 5:
      poDev = new VMprofk(oHome, oParams, oST, oCfg);
      break;
    default:
      break;
  }
  // A number outside 1 to 5 still gets an entry, holding null, so anything that walks the table
  // must expect null values.
  oMap[n] = poDev;
  return poDev != nullptr;
}

bool DeviceDestroy(tVMDevices& oMap, unsigned n) {
  const auto it = oMap.find(n);
  if (it == oMap.end()) return false;
  delete it->second;
  oMap.erase(it);
  return true;
}

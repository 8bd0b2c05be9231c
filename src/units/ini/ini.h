// The INI reader every configuration file goes through: SimpleIni's CSimpleIniA on byte
// strings (no character conversion), section and key names compared without regard to case.
// Include this instead of SimpleIni.h, so that every unit sees the same class.
#pragma once

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

typedef CSimpleIniA SimpleCfg;

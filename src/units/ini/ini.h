// The INI reader every configuration file goes through: SimpleIni's CSimpleIniA on byte
// strings (no character conversion), section and key names compared without regard to case.
// Include this instead of SimpleIni.h, so that every unit sees the same class.
#pragma once

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
// The Debian header keeps the class's member definitions behind SI_IMPLEMENTATION and ships
// them compiled into a library that pulls in ICU, whose loading alone costs every proxy start
// several milliseconds. On byte strings nothing of ICU is needed: take the definitions from
// the header itself.
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

typedef CSimpleIniA SimpleCfg;

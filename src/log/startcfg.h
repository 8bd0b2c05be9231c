// kiv_vm reads veltamgl.cfg once. Its global logger, made before main(), parses the file to
// find its log; the program object then takes that parse over instead of reading the file a
// second time. The library's logger keeps nothing (the cash desk has no use for it).
#pragma once

#include <memory>
#include <string>

#include "units/ini/ini.h"

// The veltamgl.cfg that the global logger of this process parsed at oPath, handed over once;
// null when it parsed none at that path, keeps none (the library), or it was taken already.
// Call it from the main thread before other threads start.
std::unique_ptr<CSimpleIniA> TakeStartConfig(const std::string& oPath);

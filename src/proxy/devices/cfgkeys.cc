#include "proxy/devices/cfgkeys.h"

#include <strings.h>

#include <list>

#include "log/slogger.h"

namespace {

// Where a key is read from.
enum : unsigned {
  kGlobal = 1,  // veltamgl.cfg
  kTill = 2,    // the till's own file
  kBoth = kGlobal | kTill,
};

struct tCfgKey {
  const char* pccSection;
  const char* pccKey;  // nullptr: any key of the section
  unsigned uFrom;
};

// Keys every channel section is read with (devices 2, 3 and 4, after the till's file is merged).
#define KIV_CHANNEL_KEYS(sect)                                                          \
  {sect, "TYPE", kBoth}, {sect, "ADDR", kBoth}, {sect, "TO", kBoth}, {sect, "FMT", kBoth}, \
      {sect, "PPORT", kBoth}, {sect, "PSYNC", kBoth}, {sect, "DETECT", kBoth},          \
      {sect, "SSLTO", kBoth}

const tCfgKey mcKeys[] = {
    // The loggers, before anything else: veltamgl.cfg alone.
    {"ENV", "LOGFILE", kGlobal},
    {"ENV", "LOGMEGSIZE", kGlobal},
    // The library, at every session: veltamgl.cfg alone.
    {"ENV", "LOGLEVEL", kGlobal},
    {"TILL", "CP", kGlobal},
    {"TILL", "BREAK", kGlobal},
    {"TILL", "OLDRET", kGlobal},
    // The till device, before it merges its own file.
    {"TILL", "GID", kGlobal},
    {"TILL", "PRINTER", kGlobal},
    {"TILL", "UPDATE", kGlobal},
    // The till device names its file after [TILL] ID; the terminal device reads ID again
    // (for pos.ln) and the pipe handles kiv_vm puts beside it, both after the merge.
    {"TILL", "ID", kBoth},
    {"TILL", "UPIPH", kBoth},
    KIV_CHANNEL_KEYS("AUTH"),
    KIV_CHANNEL_KEYS("FT"),
    KIV_CHANNEL_KEYS("PROXY"),
    {"PROXY", "EFTACK", kBoth},  // the library reads it from veltamgl.cfg, the proxy from both
    {"PROXY", "EEFT", kBoth},
    {"EEFT", "WPATH", kBoth},
    {"CHQIGN", nullptr, kBoth},  // the keys are work ids
};

#undef KIV_CHANNEL_KEYS

unsigned FromBit(tCfgFileKind oKind) { return oKind == eCFKtill ? kTill : kGlobal; }

bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// How a key of a known section is read: 0 never, else the files it is read from.
unsigned ReadFrom(const char* pccSection, const char* pccKey) {
  unsigned uFrom = 0;
  for (const tCfgKey& k : mcKeys) {
    if (SameName(k.pccSection, pccSection) && (k.pccKey == nullptr || SameName(k.pccKey, pccKey)))
      uFrom |= k.uFrom;
  }
  return uFrom;
}

bool SectionKnown(const char* pccSection) {
  for (const tCfgKey& k : mcKeys) {
    if (SameName(k.pccSection, pccSection)) return true;
  }
  return false;
}

}  // namespace

bool CfgKeyRead(tCfgFileKind oKind, const char* pccSection, const char* pccKey) {
  return (ReadFrom(pccSection, pccKey) & FromBit(oKind)) != 0;
}

int WarnUnreadKeys(const CSimpleIniA& oCfg, tCfgFileKind oKind, const char* pccFile) {
  const char* pccName = pccFile != nullptr ? pccFile : "";
  int iWarned = 0;
  std::list<CSimpleIniA::Entry> oSections;
  oCfg.GetAllSections(oSections);
  oSections.sort(CSimpleIniA::Entry::LoadOrder());
  for (const CSimpleIniA::Entry& s : oSections) {
    const char* pccSection = s.pItem != nullptr ? s.pItem : "";
    std::list<CSimpleIniA::Entry> oKeys;
    oCfg.GetAllKeys(pccSection, oKeys);
    if (*pccSection != '\0' && !SectionKnown(pccSection)) {
      KIV_LOG(kLogError, "[VeltaM] Warning: %s: section [%s] is read by no program", pccName,
              pccSection);
      ++iWarned;
      continue;
    }
    oKeys.sort(CSimpleIniA::Entry::LoadOrder());
    for (const CSimpleIniA::Entry& k : oKeys) {
      const unsigned uFrom = ReadFrom(pccSection, k.pItem);
      if ((uFrom & FromBit(oKind)) != 0) continue;
      if (*pccSection == '\0') {
        KIV_LOG(kLogError, "[VeltaM] Warning: %s: %s, before any section, is read by no program",
                pccName, k.pItem);
      } else if (uFrom != 0) {
        KIV_LOG(kLogError, "[VeltaM] Warning: %s: [%s] %s is read from veltamgl.cfg only",
                pccName, pccSection, k.pItem);
      } else {
        KIV_LOG(kLogError, "[VeltaM] Warning: %s: [%s] %s is read by no program", pccName,
                pccSection, k.pItem);
      }
      ++iWarned;
    }
  }
  return iWarned;
}

/*
 * Keeps the pauses between cash-desk operations. GetCommonTO loads the defaults, GetLocalTO picks
 * a good/bad pair from a request's work id, and ModLocalTO chooses one of the pair after the step.
 * SetReqTC stamps the step's end, and Refuses compares the ticks passed since then with the chosen
 * pause.
 */
#include "cashdesk/pause/to_manager.h"

#include "units/base/ticks.h"

namespace {

constexpr long kDefaultPause = 8;
constexpr long kLoginPause = 2;
constexpr long kNoRefPause = 3;  // after "51" (no login) and "54" (no reference)

long Bounded(long lSeconds) {
  if (lSeconds < 0) return 0;
  return lSeconds > kTOmaxSeconds ? kTOmaxSeconds : lSeconds;
}

long ReadPause(const CSimpleIniA* poCfg, const char* pccKey, long lDefault) {
  // Without a config the default comes back as given, unbounded.
  if (poCfg == nullptr) return lDefault;
  return Bounded(poCfg->GetLongValue("COMMON", pccKey, lDefault));
}

}  // namespace

void tTOmanager::GetCommonTO(const CSimpleIniA* poCfg) {
  lReqTOlimCok = ReadPause(poCfg, "DefaultOkTimeout", kDefaultPause);
  lReqTOlimCbad = ReadPause(poCfg, "DefaultNOkTimeout", kDefaultPause);
  lReqTOlimLok = kLoginPause;
  lReqTOlimLbad = kLoginPause;
  oReqTOcur = 0;
  lReqTOlimW = 0;
}

void tTOmanager::GetLocalTO(const CSimpleIniA* poCfg, tEFTPWorkId oEPWId) {
  const int32_t wire = EFTPWireId(oEPWId);
  if (wire == eEFTPwidLogin) {
    lReqTOlimWok = lReqTOlimLok;
    lReqTOlimWbad = lReqTOlimLbad;
  } else if (wire == eEFTPwidRfnoLog || wire == eEFTPwidRfnoRef) {
    lReqTOlimWok = kNoRefPause;
    lReqTOlimWbad = kNoRefPause;
  } else {
    lReqTOlimWok = lReqTOlimCok;
    lReqTOlimWbad = lReqTOlimCbad;
  }
  oNameT = "TimeoutAfter-";
  // The wire id's high byte comes first, so work id "30" is looked up as TimeoutAfter-30-Ok and
  // TimeoutAfter-30-NOk.
  oNameT.push_back(static_cast<char>((wire >> 8) & 0xFF));
  oNameT.push_back(static_cast<char>(wire & 0xFF));
  lReqTOlimWok = ReadPause(poCfg, (oNameT + "-Ok").c_str(), lReqTOlimWok);
  lReqTOlimWbad = ReadPause(poCfg, (oNameT + "-NOk").c_str(), lReqTOlimWbad);
  lReqTOlimW = lReqTOlimWok;
}

void tTOmanager::ModLocalTO(bool fBad) { lReqTOlimW = fBad ? lReqTOlimWbad : lReqTOlimWok; }

void tTOmanager::SetReqTC() {
  oReqTOcur = TicksGet();
  // 0 means no step has ended, so a tick count that happens to be 0 is stored as 1.
  if (oReqTOcur == 0) oReqTOcur = 1;
}

bool tTOmanager::Refuses() const {
  // With no pause in force or no step noted, nothing is refused. Otherwise the pause, times 1000,
  // goes to TicksEnd with the step's tick count.
  if (lReqTOlimW <= 0 || oReqTOcur == 0) return false;
  return !TicksEnd(oReqTOcur, static_cast<tTicks>(lReqTOlimW) * 1000);
}

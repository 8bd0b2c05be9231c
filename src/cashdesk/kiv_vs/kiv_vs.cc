// The exported functions of libkiv_vs; the work is the session's.
#include "cashdesk/kiv_vs/kiv_vs.h"

#include "cashdesk/session/session.h"
#include "units/base/export.h"

extern "C" {

KIV_EXPORT void* eftp_create(char* szConfigPath) { return VeltaSCreate(szConfigPath); }

KIV_EXPORT int eftp_do(void* pvSelf, char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle,
                       void* pvData) {
  return VeltaSDo(pvSelf, pchInBuffer, pchOutBuffer, pfIdle, pvData);
}

KIV_EXPORT void eftp_destroy(void* pvSelf) { VeltaSDestroy(pvSelf); }

}  // extern "C"

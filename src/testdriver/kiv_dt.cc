// kiv_dt: runs one cash-desk operation through libkiv_vs from the command line and writes
// everything it sends and receives to "stdout.txt" in the working directory (card data
// masked). It logs in first unless told not to, and waits the pause that "../eftpos.cfg"
// sets after each operation, as a cash desk must.
//
// A command line it cannot use is refused before any session, with the reason and a usage
// line on standard error ("-h" prints only the usage line, status 0). When "../eftpos.cfg"
// cannot be read (missing, or not a regular file: a FIFO there is not waited for), the pauses
// are the defaults, and it says so, naming the file, on standard error and in "stdout.txt".
//
// Exit status: 0 the operation (or the login alone) ran and ended well; 2 the command line
// names no usable request; 3 no session could be made; 4 the login failed (its last result
// was not 9, which only the library's [TILL] OLDRET mode gives); 5 the operation failed (it
// did not end with "#0", or its last answer is an error message "5X").
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cashdesk/api/kiv_vs.h"
#include "cashdesk/logmask/log_mask.h"
#include "cashdesk/pause/to_manager.h"
#include "log/slogger.h"
#include "units/eftp/header.h"
#include "testdriver/dt_request.h"
#include "units/base/cmdline.h"
#include "units/base/ticks.h"
#include "units/files/file_io.h"
#include "units/ini/ini_load.h"

namespace {

enum : int { kExitOk = 0, kExitUsage = 2, kExitNoSession = 3, kExitLogin = 4, kExitFailed = 5 };
constexpr size_t kBufLen = kMsgBufLen;
constexpr int kLineLevel = kLogError;

SLogger oLogPrint("stdout.txt", false);

char mcAnswer[kBufLen];

tEFTPWorkId WidOf(const char* pcMsg) {
  return EFTPWorkIdOf(static_cast<unsigned char>(pcMsg[0]), static_cast<unsigned char>(pcMsg[1]));
}

// The message at the start of a buffer of kBufLen bytes, as long as its header says; empty
// for a cleared buffer.
size_t MessageLength(const char* pcBuf) {
  if (pcBuf[0] == '\0') return 0;
  char fFound = 0;
  const tLen lData = EFTPParsDLen(reinterpret_cast<const tByte*>(pcBuf + 12), 2, &fFound);
  const size_t lLen = kEFTPHeaderLen + (fFound ? static_cast<size_t>(lData) : 0);
  return lLen < kBufLen ? lLen : kBufLen;
}

std::string Shown(const char* pcBuf) { return EFTLogShow(pcBuf, MessageLength(pcBuf)); }
std::string Shown(const std::string& oMsg) { return EFTLogShow(oMsg.data(), oMsg.size()); }

bool IsErrorAnswer(const char* pcBuf) {
  return EFTPWireId(WidOf(pcBuf)) == eEFTPwidRubad && MessageLength(pcBuf) >= kEFTPHeaderLen;
}

const char kPauseFile[] = "../eftpos.cfg";

// Standard error is a terminal: control bytes from the command line are shown, not sent.
std::string Printable(const std::string& oText) {
  std::string oOut;
  for (unsigned char c : oText) {
    if (c < 0x20 || c == 0x7F) {
      char mcHex[8];
      std::snprintf(mcHex, sizeof mcHex, "\\x%02X", c);
      oOut += mcHex;
    } else {
      oOut += static_cast<char>(c);
    }
  }
  return oOut;
}

// Without the pause file the pauses between operations are the defaults; an operator who
// meant to set them must learn that they were not taken.
void SayDefaultPauses(const tTOmanager& oTO, int iErr) {
  const std::string oWhy = iErr != 0 ? kiv_files::FileReadFailure(iErr) : "not an INI file";
  const char* pcWhy = oWhy.c_str();
  char mcLine[512];
  std::snprintf(mcLine, sizeof mcLine,
                "%s not read (%s): default pauses, %ld s after an operation (%ld s after a "
                "failed one), %ld s after a login",
                kPauseFile, pcWhy, oTO.lReqTOlimCok, oTO.lReqTOlimCbad, oTO.lReqTOlimLok);
  oLogPrint.Write(kLineLevel, "KIV_DT: %s", mcLine);
  std::fprintf(stderr, "kiv_dt: %s\n", mcLine);
}

// Asks for a break when as many answers have arrived as the break count says.
int iIdleFunc(void* p) {
  int* piCounters = static_cast<int*>(p);
  if (piCounters[0] == piCounters[1]) {
    oLogPrint.Write(kLineLevel, "KIV_DT: IdleFunc break");
    return 1;
  }
  return 0;
}

void PauseAfter(const tTOmanager& oTO) {
  oLogPrint.Write(kLineLevel, "KIV_DT: EFTPOS REQTO: %lds.", oTO.lReqTOlimW);
  for (long i = 0; i < oTO.lReqTOlimW; ++i) SleepMS(1000);
  SleepMS(33);
  oLogPrint.Write(kLineLevel, "KIV_DT: EFTPOS UNSLIP..");
}

// The login; true when it ended with 9. Error answers ("5X") on the way do not fail it: the
// operation is tried all the same, as the library's result says the login ran to its end.
bool Login(void* pvSession, tDtCommand& oCmd, CSimpleIniA& oCfg, tTOmanager& oTO) {
  oTO.GetLocalTO(&oCfg, eEFTPwidLogin);
  tString oLogin = DtRequest("30", oCmd.oTid, oCmd.oLogin == eDtLoginExtended ? "1" : "");
  oLogPrint.Write(kLineLevel, "KIV_DT: Sending Login (%s)", Shown(oLogin).c_str());
  std::memset(mcAnswer, 0, sizeof(mcAnswer));
  int iResult = eftp_do(pvSession, &oLogin[0], mcAnswer, nullptr, nullptr);
  while (iResult == 0) {
    oLogPrint.Write(kLineLevel, "KIV_DT: Recevd (%s)", Shown(mcAnswer).c_str());
    if (oCmd.oLogin == eDtLoginExtended && oCmd.oTid == "0000000000") {
      oCmd.oTid.assign(mcAnswer + 2, kEFTPTidLen);
      oLogPrint.Write(kLineLevel, "KIV_DT: Auto change TID from 0 to %s",
                      EFTLogShow(oCmd.oTid.data(), oCmd.oTid.size()).c_str());
    }
    std::memset(mcAnswer, 0, sizeof(mcAnswer));
    iResult = eftp_do(pvSession, nullptr, mcAnswer, nullptr, nullptr);
  }
  const bool fOk = iResult == 9;
  if (!fOk) {
    oLogPrint.Write(kLineLevel, "KIV_DT: Not logined (%s,%d)", Shown(mcAnswer).c_str(), iResult);
  }
  oTO.ModLocalTO(iResult == 10);
  PauseAfter(oTO);
  return fOk;
}

// The operation; true when it ended well.
bool Operation(void* pvSession, tDtCommand& oCmd, CSimpleIniA& oCfg, tTOmanager& oTO) {
  int mcCounters[2] = {oCmd.iBreak, 1};
  const bool fDataRequest = oCmd.mcWid[0] == '3' && oCmd.mcWid[1] == '7';
  if (fDataRequest && !oCmd.oData.empty() && oCmd.oData[0] == '0') {
    for (int i = 0; i < 2; ++i) {
      tString oFirst = DtRequest(oCmd.mcWid, oCmd.oTid, oCmd.oData);
      oLogPrint.Write(kLineLevel, "KIV_DT: Sending some request (%s)", Shown(oFirst).c_str());
      const int iCode = eftp_do(pvSession, &oFirst[0], nullptr, nullptr, nullptr);
      oLogPrint.Write(kLineLevel, "KIV_DT: Code %d", iCode);
    }
    oCmd.oData[0] = '1';
  }
  tString oRequest = DtRequest(oCmd.mcWid, oCmd.oTid, oCmd.oData);
  oLogPrint.Write(kLineLevel, "KIV_DT: Sending some request (%s)", Shown(oRequest).c_str());
  std::memset(mcAnswer, 0, sizeof(mcAnswer));
  bool fPauseChosen = false;
  int iResult = eftp_do(pvSession, &oRequest[0], mcAnswer, nullptr, nullptr);
  if (iResult != 0) {
    oLogPrint.Write(kLineLevel, "KIV_DT: Recevd (%s,%d)", Shown(mcAnswer).c_str(), iResult);
  } else {
    const int32_t iWire = EFTPWireId(WidOf(mcAnswer));
    if (iWire == eEFTPwidRfnoLog || iWire == eEFTPwidRfnoRef) {
      oTO.GetLocalTO(&oCfg, WidOf(mcAnswer));
      fPauseChosen = true;
    }
    oLogPrint.Write(kLineLevel, "KIV_DT: Recevd (%s)", Shown(mcAnswer).c_str());
    for (;;) {
      iResult = eftp_do(pvSession, nullptr, mcAnswer, iIdleFunc, mcCounters);
      if (iResult != 0) break;
      oLogPrint.Write(kLineLevel, "KIV_DT: Recevd (%s)", Shown(mcAnswer).c_str());
      ++mcCounters[1];
    }
    oLogPrint.Write(kLineLevel, "KIV_DT: Finished (%s,%d)", Shown(mcAnswer).c_str(), iResult);
  }
  if (!fPauseChosen) {
    oTO.GetLocalTO(&oCfg, WidOf(oRequest.data()));
    oTO.ModLocalTO(iResult == 10);
  }
  PauseAfter(oTO);
  return iResult == 9 && !IsErrorAnswer(mcAnswer);
}

}  // namespace

int main(int argc, char** argv) {
  removebe(argc, argv);
  CSimpleIniA oCfg;
  int iLoadErr = 0;
  const SI_Error oLoaded = IniLoadFile(oCfg, kPauseFile, &iLoadErr);
  tTOmanager oTO;
  oTO.GetCommonTO(&oCfg);

  std::vector<tString> oArgs;
  for (int i = 1; i < argc; ++i) oArgs.emplace_back(argv[i] != nullptr ? argv[i] : "");
  tDtCommand oCmd = ParseDtCommand(oArgs);
  if (oCmd.fHelp) {
    std::fprintf(stderr, "%s\n", kDtUsage);
    return kExitOk;
  }
  if (oCmd.fDefaultTid) {
    oLogPrint.Write(kLineLevel, "KIV_DT: TId is absent in command line");
    oLogPrint.Write(kLineLevel, "KIV_DT: use default TId: %s", kDtDefaultTid);
  }
  if (!oCmd.oError.empty()) {
    oLogPrint.Write(kLineLevel, "%s", oCmd.oError.c_str());
    std::fprintf(stderr, "kiv_dt: %s\n%s\n", Printable(oCmd.oProblem).c_str(), kDtUsage);
    return kExitUsage;
  }
  if (DtRequest("30", oCmd.oTid, "").empty() ||
      (oCmd.fOperation && DtRequest(oCmd.mcWid, oCmd.oTid, oCmd.oData).empty())) {
    oLogPrint.Write(kLineLevel, "KIV_DT: request does not fit a message");
    std::fprintf(stderr, "kiv_dt: the request does not fit a message\n%s\n", kDtUsage);
    return kExitUsage;
  }
  if (oLoaded < 0) SayDefaultPauses(oTO, iLoadErr);

  oLogPrint.Write(kLineLevel, "KIV_DT: Started..");
  char mcConfig[] = "some.cfg";
  void* pvSession = eftp_create(mcConfig);
  if (pvSession == nullptr) {
    oLogPrint.Write(kLineLevel, "KIV_DT: Finished.");
    return kExitNoSession;
  }
  oLogPrint.Write(kLineLevel, "KIV_DT: Object created at %p", pvSession);

  int iExit = kExitOk;
  if (oCmd.oLogin != eDtLoginNone && !Login(pvSession, oCmd, oCfg, oTO)) {
    iExit = kExitLogin;
  } else if (oCmd.fOperation && !Operation(pvSession, oCmd, oCfg, oTO)) {
    iExit = kExitFailed;
  }

  eftp_destroy(pvSession);
  oLogPrint.Write(kLineLevel, "KIV_DT: Object destroyed");
  oLogPrint.Write(kLineLevel, "KIV_DT: Finished.");
  return iExit;
}

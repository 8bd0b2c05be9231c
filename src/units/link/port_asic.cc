// The port's binding to a byte channel (IChannel).
#include <climits>
#include <cstdio>
#include <cstring>

#include "units/chan/channel.h"
#include "units/link/port_work.h"

namespace {

const tByte kEOT = 0x04;

IChannel* ChannelOf(ptPortWork poSelf) { return static_cast<IChannel*>(poSelf->poHandle); }

void Note(ptPortWork poSelf, const char* pcText) {
  if (poSelf->WriteLog != nullptr)
    poSelf->WriteLog(poSelf, reinterpret_cast<const tByte*>(pcText), std::strlen(pcText),
                     nullptr);
}

void NoteBytes(ptPortWork poSelf, const tByte* poByte, tLen oLen, tLogDescId oId) {
  if (poSelf->WriteLog == nullptr) return;
  tLogDesc desc{static_cast<tByte>(oId)};
  poSelf->WriteLog(poSelf, poByte, oLen, &desc);
}

// Bytes that a read can deliver now: the held byte and what the channel reports.
bool InputWaits(ptPortWork poSelf) {
  if (poSelf->iPreReaded >= 0) return true;
  IChannel* ch = ChannelOf(poSelf);
  return ch != nullptr && ch->maybeget() > 0;
}

// The bound of the waits that have no period of their own.
tTicks BoundMs(ptPortWork poSelf) {
  return poSelf->oTimePeriod != 0 ? poSelf->oTimePeriod : 1000;
}

// The longest a read waits for input before it returns to its caller's period test: one
// tick of the port clock, so a period ends no later than its own test would notice anyway.
constexpr long kReadSliceMs = 10;

long ReadSliceMs(ptPortWork poSelf) {
  const tTicks p = poSelf->oTimePeriod;
  return p != 0 && p < static_cast<tTicks>(kReadSliceMs) ? static_cast<long>(p) : kReadSliceMs;
}

}  // namespace

tBool PortWorkInitASIC(ptPortWork poSelf, ptHandle poHandle) {
  if (!PortWorkInit(poSelf, poHandle)) return 0;
  poSelf->Read = PortASICRead;
  poSelf->Write = PortASICWrite;
  poSelf->TimeStart = PortASICTimeStart;
  poSelf->TimeEnd = PortASICTimeEnd;
  poSelf->ClearIn = PortASICClearIn;
  poSelf->ClearOut = PortASICClearOut;
  poSelf->Escape = PortASICEscape;
  poSelf->Reset = PortASICReset;
  poSelf->WriteLog = PortASICWriteLog;
  poSelf->Process = PortASICProcess;
  poSelf->FlowDetect = PortASICFlowDetect;
  poSelf->FlowError = PortASICFlowError;
  poSelf->GetDataTime = PortASICGetDataTime;
  tFlowError fe = eFEnone;
  PortASICFlowError(poSelf, &fe);
  poSelf->oPDP.oPD.moMsg[ePDMIData] = tProcDispMsg{nullptr, 0, 1, 1, 21};
  poSelf->oPDP.oPD.oWorkCur = ePSInit;
  return 1;
}

tLen PortASICWrite(ptPortWork poSelf, ptByte poByte, tLen oLen) {
  if (poSelf == nullptr) return 0;
  Note(poSelf, "[WRITE]");
  NoteBytes(poSelf, poByte, oLen, eLDIout);
  IChannel* ch = ChannelOf(poSelf);
  if (ch == nullptr || poByte == nullptr || oLen == 0) return 0;
  if (ch->put(reinterpret_cast<const char*>(poByte), oLen)) return oLen;
  // A channel that has ended takes nothing more: the running wait ends now instead of trying
  // again until its period is over.
  if (ch->waitin(0) == IChannel::IN_GONE) poSelf->fReadFailed = 1;
  return 0;
}

tLen PortASICRead(ptPortWork poSelf, ptByte poByte, tLen oLen) {
  if (poSelf == nullptr) return 0;
  Note(poSelf, "[READ]");
  if (poByte == nullptr || oLen == 0) return 0;
  tLen count = 0;
  if (poSelf->iPreReaded >= 0) {
    poByte[0] = static_cast<tByte>(poSelf->iPreReaded);
    poSelf->iPreReaded = -1;
    count = 1;
  }
  IChannel* ch = ChannelOf(poSelf);
  if (count < oLen && ch != nullptr) {
    // Every read waits on the channel itself and never inside its get, whatever time-out the
    // channel has of its own (none on TCP: a get would wait without limit): a slice of the
    // period at most, so the caller's period test bounds the read, and not at all when a
    // held byte is there to deliver. Then only what has come is taken. A channel that has
    // ended is asked at once (its read then fails and ends the wait).
    if (ch->waitin(count > 0 ? 0 : ReadSliceMs(poSelf)) != IChannel::IN_NONE) {
      const tLen want = oLen - count;
      const size_t got = ch->getnow(reinterpret_cast<char*>(poByte + count), want);
      if (got == IChannel::kFail) {
        poSelf->fReadFailed = 1;
      } else {
        count += got < want ? got : want;
      }
    }
  } else if (count < oLen) {
    poSelf->fReadFailed = 1;
  }
  if ((poSelf->oFBRead.oFD & eFDsoft) != 0 && oLen == 1 && count == 1 && poByte[0] == kEOT)
    poSelf->oFBRead.oFS = eFSnews;
  NoteBytes(poSelf, poByte, count, eLDIin);
  return count;
}

int PortASICWaitIn(ptPortWork poSelf, tTicks oMs) {
  if (poSelf == nullptr) return -1;
  if (poSelf->iPreReaded >= 0) return 1;
  IChannel* ch = ChannelOf(poSelf);
  if (ch == nullptr) return -1;
  const long ms = oMs > static_cast<tTicks>(LONG_MAX) ? LONG_MAX : static_cast<long>(oMs);
  switch (ch->waitin(ms)) {
    case IChannel::IN_READY:
      return 1;
    case IChannel::IN_NONE:
      return 0;
    default:
      return -1;
  }
}

tLen PortASICWriteLog(ptPortWork, const tByte*, tLen, const tLogDesc*) { return 0; }

tTicks PortASICTimeStart(ptPortWork poSelf, ptTicks poReal) {
  if (poReal != nullptr) {
    *poReal = PClock();
    return *poReal;
  }
  if (poSelf == nullptr) return 0;
  poSelf->fReadFailed = 0;
  if (poSelf->oTimePeriod == 0) return 0;
  poSelf->oTimeOut = 0;
  if (poSelf->WriteLog != nullptr) {
    char text[48];
    std::snprintf(text, sizeof text, "[TSTART]%llu",
                  static_cast<unsigned long long>(poSelf->oTimePeriod));
    Note(poSelf, text);
  }
  return PClock();
}

tBool PortASICTimeEnd(ptPortWork poSelf, tTicks oTS, const ptTicks poWMs) {
  if (poSelf == nullptr) return 1;
  const bool member = poWMs == nullptr;
  const tTicks wait = member ? poSelf->oTimePeriod : *poWMs;
  if (wait == 0) {
    if (!member) return 1;
    if (poSelf->fReadFailed) poSelf->oTimeOut = 1;
    return poSelf->oTimeOut;
  }
  tTicks now = PClock();
  tTicks elapsed = now - oTS;
  if (now < oTS) elapsed -= 1;
  const double ticksPerMs = static_cast<double>(PCperS()) / 1000.0;
  const bool over = static_cast<double>(elapsed) / ticksPerMs > static_cast<double>(wait);
  if (!member) {
    if (over) Note(poSelf, "[TEND]{nop}");
    return over ? 1 : 0;
  }
  if (over) {
    Note(poSelf, "[TEND]{set}");
    poSelf->oTimeOut = 1;
  }
  if (poSelf->oFBRead.oFS == eFSnews || poSelf->fReadFailed) {
    poSelf->oTimeOut = 1;
    Note(poSelf, "[TIMEOUT]");
  }
  return poSelf->oTimeOut;
}

void PortASICClearIn(ptPortWork poSelf) {
  if (poSelf == nullptr) return;
  const tTicks start = PClock();
  tTicks bound = BoundMs(poSelf);
  for (;;) {
    while (InputWaits(poSelf)) {
      tByte b;
      if (poSelf->Read(poSelf, &b, 1) != 1) break;
      if (PortASICTimeEnd(poSelf, start, &bound)) return;
    }
    SleepMS(100);
    if (!InputWaits(poSelf) || PortASICTimeEnd(poSelf, start, &bound)) return;
  }
}

void PortASICClearOut(ptPortWork poSelf) {
  if (poSelf == nullptr || poSelf->FlowError == nullptr) return;
  const tTicks start = PClock();
  tTicks bound = BoundMs(poSelf);
  while ((poSelf->FlowError(poSelf, nullptr) & eFEpnd) != 0) {
    if (PortASICTimeEnd(poSelf, start, &bound)) return;
    SleepMS(1);
  }
}

void PortASICEscape(ptPortWork poSelf, ptByte poEsc, tLen oLen) {
  if (poSelf == nullptr) return;
  static tByte mbPlus[] = {'+', '+', '+'};
  if (poEsc == nullptr || oLen == 0) {
    poEsc = mbPlus;
    oLen = sizeof mbPlus;
  }
  PortASICClearOut(poSelf);
  for (tLen i = 0; i < oLen; ++i) {
    SleepMS(100);
    poSelf->WriteW(poSelf, poEsc + i, 1);
    PortASICClearOut(poSelf);
  }
  if (poSelf->ClearIn != nullptr) poSelf->ClearIn(poSelf);
}

void PortASICReset(ptPortWork) {}
void PortASICProcess(ptPortWork, tLen, tProcSts) {}
void ProcessDisp(ptPortWork, tProcSts, tProcDisp*, tProcDispMsgId) {}
tBool PortASICGetDataTime(ptPortWork, tByte*) { return 0; }

tFlowError PortASICFlowError(ptPortWork poSelf, ptFlowError poFE) {
  if (poSelf == nullptr) return eFEnone;
  if (poFE != nullptr) {
    poSelf->oFBRead.oFS = eFSis;
    poSelf->oFBWrite.oFS = eFSis;
    poSelf->fReadFailed = 0;
    return eFEnone;
  }
  IChannel* ch = ChannelOf(poSelf);
  return ch != nullptr && ch->maybeget() > 0 ? (eFEpnd | eFEflwR) : eFEnone;
}

tFlowDetect PortASICFlowDetect(ptPortWork poSelf, ptFlowDetect poFlowDetect,
                               tFlowDetect oFDchg) {
  if (poSelf == nullptr) return eFDberr;
  tFlowBlock* side = oFDchg == eFDwrite ? &poSelf->oFBWrite
                     : oFDchg == eFDread ? &poSelf->oFBRead
                                         : nullptr;
  if (side == nullptr) return eFDberr;
  tFlowDetect old = side->oFD;
  if (poFlowDetect != nullptr) {
    side->oFD = *poFlowDetect;
    return old;
  }
  return old == eFDoff || old == eFDhard || old == eFDsoft ? eFDpresent : old;
}

void LogBaseClear(const char* poMChar, ptLogBase poLogBase) {
  if (poLogBase == nullptr) return;
  if (!poLogBase->empty()) poLogBase->clear();
  if (poMChar != nullptr)
    PortASICWriteLog(nullptr, reinterpret_cast<const tByte*>(poMChar), std::strlen(poMChar),
                     nullptr);
}

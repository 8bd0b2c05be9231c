#include "units/proc/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/slogger.h"
#include "units/base/sigpipe_guard.h"
#include "units/base/ticks.h"
#include "units/proc/pipe_room.h"

namespace {

int RemainingMs(int64_t deadline) {
  int64_t left = deadline - MonotonicMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// True when the descriptor is ready (or has ended); EINTR or a time-out simply return false
// to the caller's loop.
bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Writes every byte of iov, waiting for room (POLLOUT) up to timeout_ms in all, and records
// each write in room. *written gets the count that went out: 0 when the pipe stayed full, all
// when the block went whole, and something in between only when the reader stopped reading in
// the middle of the block.
bool WriteAll(int fd, iovec* iov, int count, bool guard_needed, unsigned timeout_ms,
              PipeRoom* room, size_t* written) {
  *written = 0;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  SigPipeGuard guard(guard_needed);
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    ssize_t n = writev(fd, iov, count);
    if (n > 0) {
      room->Wrote(static_cast<size_t>(n));
      *written += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int ms = RemainingMs(deadline);
      if (ms == 0) return false;
      WaitFor(fd, POLLOUT, ms);
      continue;
    }
    if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
    return false;
  }
  return true;
}

// "<digits>#<digits>" and nothing else.
bool ParseHandle(const char* text, int* first, int* second) {
  const char* p = text;
  long values[2];
  for (int i = 0; i < 2; ++i) {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    values[i] = std::strtol(p, &end, 10);
    if (errno != 0 || values[i] > INT_MAX) return false;
    p = end;
    if (i == 0) {
      if (*p != '#') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  *first = static_cast<int>(values[0]);
  *second = static_cast<int>(values[1]);
  return true;
}

}  // namespace

bool UnnamedPipes::Open() {
  Close();
  int a[2];
  int b[2];
  if (pipe2(a, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  if (pipe2(b, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(a[0]);
    close(a[1]);
    return false;
  }
  miHLoc[0] = b[0];
  miHLoc[1] = a[1];
  miHExt[0] = a[0];
  miHExt[1] = b[1];
  // Only the child's ends cross execv.
  if (fcntl(miHExt[0], F_SETFD, 0) != 0 || fcntl(miHExt[1], F_SETFD, 0) != 0) {
    Close();
    return false;
  }
  return true;
}

const char* UnnamedPipes::Export() {
  if (miHExt[0] < 0 || miHExt[1] < 0) {
    oExpH = "-";
  } else {
    char text[32];
    std::snprintf(text, sizeof(text), "%d#%d", miHExt[1], miHExt[0]);
    oExpH = text;
  }
  return oExpH.c_str();
}

bool UnnamedPipes::Import(const char* pccIn) {
  int write_end;
  int read_end;
  if (pccIn == nullptr || pccIn[0] == '-' || !ParseHandle(pccIn, &write_end, &read_end)) {
    fImported = false;
    return false;
  }
  Close();
  miHLoc[1] = write_end;
  miHLoc[0] = read_end;
  // Programs this process starts must not keep the pipes open (so that end of file reaches
  // the library when this process ends).
  fcntl(write_end, F_SETFD, FD_CLOEXEC);
  fcntl(read_end, F_SETFD, FD_CLOEXEC);
  fImported = true;
  return true;
}

void UnnamedPipes::CloseExt() {
  CloseFd(&miHExt[0]);
  CloseFd(&miHExt[1]);
}

size_t UnnamedPipes::Unread() const {
  size_t lHeld = chBuff ? chBuff->Buffered() : 0;
  int iInPipe = 0;
  if (miHLoc[0] >= 0 && ioctl(miHLoc[0], FIONREAD, &iInPipe) == 0 && iInPipe > 0) {
    lHeld += static_cast<size_t>(iInPipe);
  }
  return lHeld;
}

void UnnamedPipes::CloseWrite() {
  iWriteCapacity = 0;
  oRoom.Reset();
  if (fImported) {
    miHLoc[1] = -1;
  } else {
    CloseFd(&miHLoc[1]);
  }
}

bool UnnamedPipes::Close() {
  chBuff.reset();
  iWriteCapacity = 0;
  oRoom.Reset();
  fEof = false;
  fDrained = false;
  if (fImported) {
    miHLoc[0] = miHLoc[1] = -1;
  } else {
    CloseFd(&miHLoc[0]);
    CloseFd(&miHLoc[1]);
  }
  CloseExt();
  fImported = false;
  return true;
}

void UnnamedPipes::MakeRoomFor(size_t lPages) {
  const int fd = miHLoc[1];
  int capacity = fcntl(fd, F_GETPIPE_SZ);
  const size_t page = oRoom.PageBytes();
  if (capacity >= 0) {
    // Room for several of the largest blocks at once, so that one left unread does not hold
    // the next back; where the system refuses that much (a user's limit for pipes), at least
    // room for this block.
    const size_t roomy = kRoomyPipeBlocks * oRoom.PagesFor(kPipeFrameMaxData + kPipeFrameOverhead) * page;
    for (size_t want : {roomy, lPages * page}) {
      if (static_cast<size_t>(capacity) >= want || want > INT_MAX) break;
      const int enlarged = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
      if (enlarged > 0) {
        capacity = enlarged;
        break;
      }
    }
  }
  iWriteCapacity = capacity < 0 ? -1 : capacity;
}

bool UnnamedPipes::AwaitRoomForWhole(size_t lLen, int64_t llDeadline) {
  // The kernel writes a block of PIPE_BUF bytes or less whole or not at all.
  if (lLen <= PIPE_BUF) return true;
  const size_t need = oRoom.PagesFor(lLen);
  const size_t page = oRoom.PageBytes();
  if (iWriteCapacity == 0 || (iWriteCapacity > 0 && static_cast<size_t>(iWriteCapacity) < need * page)) {
    MakeRoomFor(need);
  }
  // No pipe, or one that can never hold the block whole: it goes in pieces.
  if (iWriteCapacity < 0) return true;
  const long pages = static_cast<long>(static_cast<size_t>(iWriteCapacity) / page);
  if (static_cast<long>(need) > pages) return true;
  const int fd = miHLoc[1];
  long pause_us = 200;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return true;
    const long used = oRoom.PagesInUse(static_cast<size_t>(queued));
    // Not known how the pipe's bytes lie (another writer's among them): room for the block
    // is certain only once it is empty.
    if (used >= 0 ? pages - used >= static_cast<long>(need) : queued == 0) return true;
    // No reader left: the write fails at once, as it should.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) return true;
    const int64_t left_ms = llDeadline - MonotonicMs();
    if (left_ms <= 0) return false;
    // Nothing says when the reader has freed pages: look again after a pause that grows to
    // 10 ms (only a reader that has stopped reading keeps a writer waiting long).
    const long us = std::min<long>(pause_us, left_ms * 1000);
    const timespec pause{0, us * 1000};
    nanosleep(&pause, nullptr);
    pause_us = std::min<long>(pause_us * 2, 10000);
  }
}

int UnnamedPipes::Read(void* pvBuf, int iLen) {
  if (miHLoc[0] < 0 || pvBuf == nullptr || iLen <= 0) return 0;
  if (chBuff && chBuff->Buffered() > 0) {
    return static_cast<int>(chBuff->TakeRaw(pvBuf, static_cast<size_t>(iLen)));
  }
  for (;;) {
    ssize_t n = read(miHLoc[0], pvBuf, static_cast<size_t>(iLen));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) fEof = true;
    return 0;
  }
}

int UnnamedPipes::Write(const void* pvBuf, int iLen) {
  if (miHLoc[1] < 0 || pvBuf == nullptr || iLen <= 0) return 0;
  SigPipeGuard guard(miHExt[0] < 0);
  for (;;) {
    ssize_t n = write(miHLoc[1], pvBuf, static_cast<size_t>(iLen));
    if (n > 0) {
      oRoom.Wrote(static_cast<size_t>(n));
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
    return 0;
  }
}

bool UnnamedPipes::GetSysC(tBType oBT, char* pcSys) {
  if ((oBT & eBTver0) == 0 || pcSys == nullptr) return false;
  pcSys[0] = static_cast<char>(kPipeFrameMark);
  pcSys[1] = static_cast<char>(kPipeFrameMark);
  return true;
}

int UnnamedPipes::Fill() {
  if (!chBuff) chBuff.reset(new PipeFrameDecoder());
  size_t room = chBuff->WriteSpace();
  if (room == 0) return 0;
  for (;;) {
    ssize_t n = read(miHLoc[0], chBuff->WritePtr(), room);
    if (n > 0) {
      chBuff->Commit(static_cast<size_t>(n));
      fDrained = static_cast<size_t>(n) < room;
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      fDrained = true;
      return 0;
    }
    // End of file, or an end that cannot be read at all: nothing will ever come.
    fEof = true;
    return -1;
  }
}

void UnnamedPipes::WaitReadable(int ms) {
  // Readable now: the next read goes ahead without another wait.
  if (WaitFor(miHLoc[0], POLLIN, ms)) fDrained = false;
}

int UnnamedPipes::ReadBlock(void* pvIn, int iLen, tBType oBT) {
  if (miHLoc[0] < 0 || iLen < 0 || (pvIn == nullptr && iLen > 0)) return 0;
  if (!chBuff) chBuff.reset(new PipeFrameDecoder());
  if ((oBT & eBTver0) == 0) return ReadRaw(static_cast<unsigned char*>(pvIn), iLen);
  return ReadFramed(pvIn, iLen, (oBT & eBTcanb) != 0);
}

int UnnamedPipes::ReadRaw(unsigned char* out, int len) {
  const int64_t start_deadline = iStartWaitMs != 0 ? MonotonicMs() + iStartWaitMs : 0;
  int stored = 0;
  while (stored < len) {
    if (chBuff->Buffered() > 0) {
      stored += static_cast<int>(chBuff->TakeRaw(out + stored, static_cast<size_t>(len - stored)));
      continue;
    }
    if (fEof) break;
    ssize_t n = read(miHLoc[0], out + stored, static_cast<size_t>(len - stored));
    if (n > 0) {
      stored += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (start_deadline == 0) {
        WaitReadable(-1);
        continue;
      }
      int ms = RemainingMs(start_deadline);
      if (ms == 0) break;
      WaitReadable(ms);
      continue;
    }
    fEof = true;
  }
  return stored;
}

int UnnamedPipes::ReadFramed(void* out, int len, bool give_up) {
  const int64_t start_deadline = iStartWaitMs != 0 ? MonotonicMs() + iStartWaitMs : 0;
  int64_t block_deadline = 0;
  for (;;) {
    size_t got = 0;
    switch (chBuff->Take(out, static_cast<size_t>(len), &got)) {
      case PipeFrameDecoder::Status::kBlock:
        return static_cast<int>(got);
      case PipeFrameDecoder::Status::kSkipped:
        block_deadline = 0;
        if (give_up) return 0;
        continue;
      case PipeFrameDecoder::Status::kTooLarge:
        block_deadline = 0;
        KIV_LOG(kLogError, "[UPipes] Block longer than %d bytes dropped", len);
        if (give_up) return 0;
        continue;
      case PipeFrameDecoder::Status::kNeedMore:
        break;
    }
    if (chBuff->Started()) {
      if (fEof) {
        KIV_LOG(kLogError, "[UPipes] Block cut short by end of file, dropped");
        chBuff->DropStart();
        continue;
      }
      if (block_deadline == 0) block_deadline = MonotonicMs() + iBlockTimeoutMs;
      if (Fill() != 0) continue;
      int ms = RemainingMs(block_deadline);
      if (ms == 0) {
        KIV_LOG(kLogError, "[UPipes] Block not completed within %u ms, dropped", iBlockTimeoutMs);
        chBuff->DropStart();
        block_deadline = 0;
        if (give_up) return 0;
        continue;
      }
      WaitReadable(ms);
      continue;
    }
    block_deadline = 0;
    if (fEof) return 0;
    // A reader that may wait and has just emptied the pipe waits first: one poll instead of
    // a read that would only say "nothing yet".
    if (!give_up && fDrained) {
      if (start_deadline == 0) {
        WaitReadable(-1);
      } else {
        int ms = RemainingMs(start_deadline);
        if (ms == 0) return 0;
        WaitReadable(ms);
      }
      fDrained = false;
    }
    int filled = Fill();
    if (filled > 0) continue;
    if (filled < 0 || give_up) return 0;
    if (start_deadline == 0) {
      WaitReadable(-1);
      continue;
    }
    int ms = RemainingMs(start_deadline);
    if (ms == 0) return 0;
    WaitReadable(ms);
  }
}

int UnnamedPipes::WriteBlock(const void* pvOut, int iLen, tBType oBT) {
  if (miHLoc[1] < 0 || iLen < 0 || (pvOut == nullptr && iLen > 0)) return 0;
  const bool framed = (oBT & eBTver0) != 0;
  if (framed && static_cast<size_t>(iLen) > kPipeFrameMaxData) return 0;
  unsigned char head[3];
  unsigned char tail = kPipeFrameMark;
  iovec iov[3];
  int count = 0;
  if (framed) {
    PipeFrameHead(static_cast<uint16_t>(iLen), head);
    iov[count++] = iovec{head, sizeof(head)};
  }
  iov[count++] = iovec{const_cast<void*>(pvOut), static_cast<size_t>(iLen)};
  if (framed) iov[count++] = iovec{&tail, 1};
  const size_t whole = static_cast<size_t>(iLen) + (framed ? sizeof(head) + 1 : 0);
  const int64_t deadline = MonotonicMs() + iBlockTimeoutMs;
  if (!AwaitRoomForWhole(whole, deadline)) return 0;
  size_t written = 0;
  // A pipe holding a read end of its own (the parent's copy of the child's) cannot break.
  if (WriteAll(miHLoc[1], iov, count, miHExt[0] < 0,
               static_cast<unsigned>(RemainingMs(deadline)), &oRoom, &written)) {
    return iLen;
  }
  if (written > 0) KIV_LOG(kLogError, "[UPipes] Block of %d bytes cut short after %zu bytes", iLen, written);
  return 0;
}

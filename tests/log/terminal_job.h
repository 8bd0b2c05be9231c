// A log line written to a terminal by a process in a background process group of that
// terminal, with TOSTOP set: as kiv_vm writes on the cash desk's terminal, kiv_vm running in a
// group of its own while the desk has the foreground.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log/slogger.h"
#include "units/base/ticks.h"

// How the background writer ended.
enum class BackgroundEnd { kExited, kStopped, kFailed };

// What the background writer does with SIGTTOU before it logs.
enum class StopSignal { kDefault, kIgnored, kBlocked };

// Reads what the terminal's master side shows until text appears or ms pass.
inline std::string ShownWithin(int master, const std::string& text, int ms) {
  std::string shown;
  const long long end = MonotonicMs() + ms;
  while (shown.find(text) == std::string::npos && MonotonicMs() < end) {
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<size_t>(n));
    } else {
      SleepMS(10);
    }
  }
  return shown;
}

// In a new session whose controlling terminal is a new pseudo-terminal (TOSTOP set), a process
// of a background group logs one line to it through the logger of this build ("stdout").
// *shown: what the terminal got. Runs in a child of its own, in directory dir (for the lock file
// and the emergency log); the caller's session stays as it was.
inline BackgroundEnd LogFromTheBackground(const std::string& dir, StopSignal signal,
                                          std::string* shown) {
  int report[2];
  if (pipe(report) != 0) return BackgroundEnd::kFailed;
  const pid_t leader = fork();
  if (leader < 0) return BackgroundEnd::kFailed;
  if (leader == 0) {
    // The session leader, in the foreground of its terminal, as the cash desk.
    ::close(report[0]);
    if (chdir(dir.c_str()) != 0) _exit(1);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0) _exit(2);
    const int terminal = ::open(ptsname(master), O_RDWR);  // becomes the controlling terminal
    struct termios modes;
    if (terminal < 0 || tcgetattr(terminal, &modes) != 0) _exit(3);
    cfmakeraw(&modes);
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(terminal, TCSANOW, &modes) != 0 || tcgetpgrp(terminal) != getpid()) _exit(4);
    fcntl(master, F_SETFL, O_NONBLOCK);
    const pid_t writer = fork();
    if (writer == 0) {
      // A group of its own: a background group of the terminal.
      if (setpgid(0, 0) != 0 || dup2(terminal, STDOUT_FILENO) < 0) _exit(5);
      if (signal == StopSignal::kIgnored) ::signal(SIGTTOU, SIG_IGN);
      if (signal == StopSignal::kBlocked) {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTTOU);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
      }
      SLogger log("stdout", false);
      log.Write(300, "[Background] line");
      _exit(0);
    }
    // The writer ends or stops; a writer still at it after kEndMs is a failure, and killed.
    constexpr long long kEndMs = 30000;
    const long long give_up = MonotonicMs() + kEndMs;
    int status = 0;
    pid_t got;
    do {
      got = waitpid(writer, &status, WUNTRACED | WNOHANG);
      if (got == 0) SleepMS(10);
    } while ((got == 0 && MonotonicMs() < give_up) || (got < 0 && errno == EINTR));
    if (got == 0) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    char end = 'f';
    if (got == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0) end = 'x';
    if (got == writer && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU) end = 's';
    if (end == 's') {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    const std::string got_text = ShownWithin(master, "[Background] line\r\n", end == 'x' ? 10000 : 0);
    std::string message(1, end);
    message += got_text;
    if (::write(report[1], message.data(), message.size()) < 0) _exit(6);
    _exit(0);
  }
  ::close(report[1]);
  std::string message;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    message.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  waitpid(leader, nullptr, 0);
  if (message.empty()) return BackgroundEnd::kFailed;
  *shown = message.substr(1);
  return message[0] == 'x' ? BackgroundEnd::kExited
         : message[0] == 's' ? BackgroundEnd::kStopped
                             : BackgroundEnd::kFailed;
}

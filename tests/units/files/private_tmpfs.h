// A small file system that the test can fill: a tmpfs mounted in a mount namespace of a child
// process's own, so that nothing outside the child ever sees it and nothing is left mounted
// when the child ends. Needs root (the CI runs the tests as root); elsewhere the callers skip.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The child's exit status when no namespace or tmpfs could be had.
constexpr int kNoPrivateTmpfs = 77;

// Runs body(mount_point) in a child process with a tmpfs (mount options such as "size=64k"
// or "nr_inodes=32") mounted on mount_point, an existing empty directory. Returns the body's
// result (0 for success; a number naming the failed check otherwise), kNoPrivateTmpfs when
// the tmpfs could not be set up, -1 when the child did not exit. The body runs in the child:
// it reports through its result and standard error only.
template <typename Body>
int InPrivateTmpfs(const std::string& mount_point, const std::string& options, Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "no private tmpfs: %s\n", std::strerror(errno));
      _exit(kNoPrivateTmpfs);
    }
    const int result = body(mount_point);
    std::fflush(nullptr);
    _exit(result);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Fills the file system of dir with one file "filler" until no byte more fits. True when the
// file system said it was full.
inline bool FillUp(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {0};
  bool full = false;
  for (;;) {
    const ssize_t n = write(fd, block, sizeof(block));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    full = n < 0 && errno == ENOSPC;
    break;
  }
  // A last partial page may still take a few bytes.
  while (write(fd, block, 1) == 1) {
  }
  close(fd);
  return full;
}

// Uses up the inodes of the file system of dir with empty files "inode<n>". True when the file
// system said it had none left.
inline bool UseUpInodes(const std::string& dir) {
  for (int i = 0; i < 1000000; ++i) {
    const int fd =
        open((dir + "/inode" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC;
    close(fd);
  }
  return false;
}

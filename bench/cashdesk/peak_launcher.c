/* Puts a program's own peak resident memory on record: lies in place of the program, forks,
 * the child runs the real program, and wait4 gives that child's high-water mark.
 *
 * Why not the reaper's RUSAGE_CHILDREN: the cash desk starts kiv_vm with posix_spawn, whose
 * child shares the desk's memory until its exec, and at the exec the kernel keeps the larger of
 * the old image's high-water mark and the new one's in the process's rusage: the desk reads its
 * own size. Here the old image is this launcher's (static, a few hundred KiB, reported beside
 * the peak), so the figure is the program's own high-water mark (the same number as its
 * VmHWM at exit) whenever it is larger than the launcher's.
 *
 *   KIV_PEAK_PROGRAM  the program to run; argv is passed on with argv[0] replaced by it
 *   KIV_PEAK_REPORT   file that receives "peak_kib=<n> launcher_kib=<n>"
 * Exits with the program's status (128 + signal when it was killed), 127 when it could not
 * start. The child dies with the launcher. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <errno.h>

/* VmHWM of this process's own image: getrusage(RUSAGE_SELF) would report the desk's size,
 * for the reason above. */
static long OwnHwmKib(void) {
  FILE* f = fopen("/proc/self/status", "re");
  char line[256];
  long kib = -1;
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  }
  fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  const char* program = getenv("KIV_PEAK_PROGRAM");
  const char* report = getenv("KIV_PEAK_REPORT");
  if (program == NULL || report == NULL || argc < 1) return 127;
  const long launcher_kib = OwnHwmKib();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    argv[0] = (char*)program;
    execv(program, argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) != pid) {
    if (errno != EINTR) return 127;
  }
  FILE* out = fopen(report, "we");
  if (out != NULL) {
    fprintf(out, "peak_kib=%ld launcher_kib=%ld\n", usage.ru_maxrss, launcher_kib);
    fclose(out);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

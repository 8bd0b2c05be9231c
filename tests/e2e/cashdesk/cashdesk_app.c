/* A cash-desk application in C: loads libkiv_vs with dlopen and calls its three functions as
 * a line-by-line command script on standard input tells it, printing each result on
 * standard output. The end-to-end tests drive it.
 *
 *   cashdesk_app <path of libkiv_vs.so> [--replies-fd N] [--close-fds] [--hold-fds N]
 *
 * Built with KIV_LINKED (cashdesk_linked) it is linked against the library instead, which
 * then loads before main as with a cash desk's own programs; RPATH $ORIGIN, so that the copy
 * beside it is the one loaded, which the path given must name (checked).
 *
 * With --replies-fd the replies go to descriptor N instead, and standard output is the desk's
 * own, as a till's journal: each eftp_do result is printed there with stdio ("ret=<result>
 * out=<answer hex>"), fully buffered and never flushed (what is left in the buffer at the end
 * is dropped), so that the library finds output of the program's own waiting in it. SIGPIPE
 * stays at its default, as in any plain C program.
 * With --close-fds the desk closes descriptors 3 to 1023 first thing in main, as daemons do
 * (the linked desk's library has opened its log by then), so its replies must come through a
 * lower one (--replies-fd 2). With --hold-fds it then opens /dev/null N times and keeps them,
 * as descriptors a daemon holds from its start (before the library loads, unless linked).
 *
 * Commands (one per line):
 *   create [config path]      eftp_create            -> "create ok" | "create null"
 *   do <request hex|-> <buf|nobuf> [idle=N] [reenter]
 *                             eftp_do with the request (or none) and the answer buffer (or
 *                             none); idle=N gives an idle function that asks for a break on
 *                             its N-th call; reenter gives one that calls eftp_do once itself
 *                             -> "ret=<result> out=<answer hex|-> idle=<calls> [inner=<result>]"
 *   clear                     zeroes the answer buffer -> "cleared"
 *   bad null|junk             eftp_do with no handle or a made-up one -> as "do"
 *   destroy                   eftp_destroy           -> "destroyed"
 *   sleep <ms>                                       -> "slept"
 *   open <path>               opens the file for appending as fopen "a" does (inherited by
 *                             the processes it starts), as a till opens its journal; a
 *                             standard output closed before takes it -> "opened <fd>" |
 *                             "open failed"
 *   main<TAB><argv0><TAB><config><TAB><terminal id>
 *                             the exported main, as if run from a command line: argv0, the
 *                             handle text of a new pipe pair, the configuration path enclosed
 *                             in double quotes ("-" as it is), the terminal id (a missing
 *                             field leaves the argument out) -> "main ret=<result>"
 *   mainnp<TAB><argv0><TAB><config><TAB><terminal id>
 *                             the same with the handle text "-" (no pipes)
 *   pread <ms>                one framed block from the proxy of main, waited for up to ms
 *                             -> "block <hex>" | "block none"
 *   pwrite <hex>              one framed block to that proxy -> "written" | "not written"
 *                             | "ended" (the proxy had closed its end: it ended first)
 *   pclose                    closes this side of that pipe pair -> "closed"
 *   sigchld ignore|nocldwait|waitreap|default
 *                             sets the process's SIGCHLD disposition as a daemon may: SIG_IGN,
 *                             SA_NOCLDWAIT, a handler that reaps with a blocking wait() (as
 *                             many programs do: without SA_NOCLDSTOP, with SA_RESTART), or the
 *                             default -> "sigchld set" | "sigchld failed"
 *   fork [destroy]            forks a child, as a cash desk does for a printer or a helper,
 *                             that ends with exit(0) (which runs the library's destructors),
 *                             with "destroy" after eftp_destroy of the session (as an atexit
 *                             handler of a cash desk does); waits for it -> "child exited
 *                             <status>" | "child signalled <signal>" | "child reaped elsewhere"
 *                             (SIGCHLD ignored) | "fork failed"
 *   closefrom <n>             closes every descriptor from n to 1023, as a daemon does after
 *                             its start -> "closed from <n>"
 *   connect <port>            a TCP connection to 127.0.0.1:port, as a till's link to its back
 *                             office -> "connected <fd>" | "connect failed"
 *   jwrite <fd> <text>        writes the text and a newline to the descriptor with one write(2),
 *                             as the desk writes its journal -> "wrote" | "write failed <errno>"
 *   redirect <path>           opens the file or FIFO for writing and makes it standard output
 *                             (dup2 onto 1), as a daemon hands its output to a collector; the
 *                             stdio buffer is left as it is -> "redirected" | "redirect failed"
 *   dup <fd>                  dup(2) of the descriptor, as a desk saves its standard output
 *                             (no close-on-exec) -> "duped <fd>" | "dup failed"
 *   opentty name|ctty         opens its terminal again as a desk does to talk to its operator:
 *                             by the name ttyname(1) gives, or as /dev/tty, read and write
 *                             -> "opened <fd>" | "open failed"
 *   openread <path>           opens the file read-only, as a desk looks into the log
 *                             -> "opened <fd>" | "open failed"
 *   setfl <fd> nonblock|append|plain
 *                             sets the status flags of the descriptor's description (plain:
 *                             neither) -> "set" | "setfl failed"
 *   forks <n> [destroy]       a thread of the desk calls eftp_do without a handle (logged at
 *                             level H) without pause while the main thread forks n times, one
 *                             child at a time; each child calls eftp_do so once (a line), then
 *                             eftp_destroy of the session with "destroy", and exits; a child
 *                             not ended within 8 s is killed
 *                             -> "forked <n> hung <k> slowest <ms>" | "fork failed"
 *   unload                    dlclose of the library, after which none of its commands may come
 *                             until "load"; the reply says whether it is gone from the process's
 *                             mappings -> "unloaded" | "still mapped" | "not unloadable" (linked)
 *   load                      dlopen of the library again after "unload", as a desk that loads
 *                             it only when it needs it (on any thread: see "thread")
 *                             -> "loaded" | "load failed" | "loaded already" | "not loadable"
 *                             (linked)
 *   thread <command>[ ; <command>...]
 *                             runs the commands one after another on a new thread, which then
 *                             ends, and joins it, as a desk that hands its work to threads that
 *                             come and go ("create", "do", "load" and the rest)
 *                             -> the commands' replies on one line, " ; " between them |
 *                             "thread failed"
 *   operation <request hex>   a whole operation: eftp_do with the request, then without one
 *                             until the result is not 0 (at most 64 calls)
 *                             -> "operation ret=<last result> approved=<yes|no>
 *                             answers=<hex>[,<hex>...]|-" (each answer of a call that returned
 *                             0; approved: the operation ended with 9 after a "60" whose
 *                             response code, bytes 57 and 58 of its data, is "00")
 *   forkop <request hex>      forks a child, as a desk does for a helper that sells on its own,
 *                             that runs "operation" with the request on the session and ends
 *                             with exit() (which runs the library's destructors): status 0 when
 *                             approved, 1 when not; waits for it -> "child <pid> exited
 *                             <status>" | "child <pid> signalled <signal>" | "fork failed"
 *   nofile <n>                sets the soft limit of descriptors (RLIMIT_NOFILE), as a
 *                             supervisor starts a till with a small one -> "nofile set" |
 *                             "nofile failed"
 *   fillfds                   opens /dev/null until no number is left (EMFILE), as a desk that
 *                             runs out of descriptors, and keeps them -> "filled <n>" |
 *                             "fill failed <errno>" (stopped by another error)
 *   freefds                   closes the descriptors of "fillfds" -> "freed <n>"
 * The answer is shown as long as its header says (two hex digits up to 254, else two bytes
 * high first); "-" for an untouched (zero) buffer. Exit status 0, or 2 for a usage error.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ANSWER_LEN 16384
#define LINE_MAX_LEN (2 * ANSWER_LEN + 256)

typedef int (*FUN_IDLE)(void*);
typedef void* (*create_fn)(char*);
typedef int (*do_fn)(void*, char*, char*, FUN_IDLE, void*);
typedef void (*destroy_fn)(void*);
typedef int (*main_fn)(int, char**);

static create_fn eftp_create_p;
static do_fn eftp_do_p;
static destroy_fn eftp_destroy_p;
static main_fn main_p;

#ifdef KIV_LINKED
/* The library's interface, as a cash desk linked against it declares it. */
extern void* eftp_create(char*);
extern int eftp_do(void*, char*, char*, FUN_IDLE, void*);
extern void eftp_destroy(void*);
#endif

/* The library's handle, and the real path of its file (to tell whether it is still mapped). */
static void* lib;
static char lib_path[PATH_MAX];

static void* session;
static char answer[ANSWER_LEN];
/* Where the replies go: standard output, or the descriptor --replies-fd names. */
static FILE* replies;
/* Each result goes to standard output too (--replies-fd), into this buffer. */
static int echo_results;
static char journal_buffer[1 << 20];

static void reply(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(replies, fmt, args);
  va_end(args);
}

struct idle_state {
  int break_on;  /* ask for a break on this call; 0: never */
  int calls;
  int reenter;
  int inner;     /* result of the re-entrant call; -100 when none was made */
};

/* Reaps whichever child ended, waiting for one when none has: a handler as many programs
 * have. */
static void reap_in_handler(int sig) {
  int saved = errno;
  (void)sig;
  wait(NULL);
  errno = saved;
}

static int idle_func(void* data) {
  struct idle_state* s = (struct idle_state*)data;
  ++s->calls;
  if (s->reenter && s->inner == -100) {
    char tmp[ANSWER_LEN];
    s->inner = eftp_do_p(session, NULL, tmp, NULL, NULL);
  }
  return s->break_on != 0 && s->calls == s->break_on;
}

static size_t message_length(const unsigned char* m) {
  size_t n;
  if (m[0] == 0) return 0;
  if (m[12] >= '0') {
    char text[3] = {(char)m[12], (char)m[13], 0};
    n = (size_t)strtoul(text, NULL, 16);
  } else {
    n = (size_t)m[12] * 256 + m[13];
  }
  n += 14;
  return n < ANSWER_LEN ? n : ANSWER_LEN;
}

static void print_hex(FILE* to, const unsigned char* p, size_t n) {
  size_t i;
  if (n == 0) {
    fputs("-", to);
    return;
  }
  for (i = 0; i < n; ++i) fprintf(to, "%02x", p[i]);
}

static size_t from_hex(const char* hex, unsigned char* out, size_t room) {
  size_t n = 0;
  while (hex[0] && hex[1] && n < room) {
    unsigned v;
    if (sscanf(hex, "%2x", &v) != 1) break;
    out[n++] = (unsigned char)v;
    hex += 2;
  }
  return n;
}

static void report(int ret, const struct idle_state* idle) {
  reply("ret=%d out=", ret);
  print_hex(replies, (const unsigned char*)answer, message_length((const unsigned char*)answer));
  reply(" idle=%d", idle != NULL ? idle->calls : 0);
  if (idle != NULL && idle->inner != -100) reply(" inner=%d", idle->inner);
  reply("\n");
  if (echo_results) {
    printf("ret=%d out=", ret);
    print_hex(stdout, (const unsigned char*)answer, message_length((const unsigned char*)answer));
    printf("\n");
  }
}

/* This side of the pipe pair given to the exported main; -1 when closed. */
static int to_proxy = -1;
static int from_proxy = -1;

static void run_main(char* args, int with_pipes) {
  static char words[4][4096];
  char handle[32];
  char* argv[5] = {NULL, NULL, NULL, NULL, NULL};
  int a[2], b[2];
  int argc = 0;
  int ret;
  char* field = args;
  /* argv[1] is the handle text; the other words come from the tab-separated fields. */
  while (field != NULL && argc < 3) {
    char* tab = strchr(field, '\t');
    if (tab != NULL) *tab = 0;
    if (argc == 1) {
      if (strcmp(field, "-") == 0) {
        snprintf(words[2], sizeof(words[2]), "-");
      } else {
        snprintf(words[2], sizeof(words[2]), "\"%s\"", field);
      }
    } else {
      snprintf(words[argc == 0 ? 0 : 3], sizeof(words[0]), "%s", field);
    }
    ++argc;
    field = tab != NULL ? tab + 1 : NULL;
  }
  argv[0] = words[0];
  argv[1] = handle;
  if (argc > 1) argv[2] = words[2];
  if (argc > 2) argv[3] = words[3];
  if (!with_pipes) {
    snprintf(handle, sizeof(handle), "-");
    reply("main ret=%d\n", main_p(argc + 1, argv));
    return;
  }
  /* The proxy reads from a[0] and writes to b[1]; this side keeps a[1] and b[0]. */
  if (pipe2(a, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(b, O_NONBLOCK | O_CLOEXEC) != 0) {
    reply("main pipes failed\n");
    return;
  }
  snprintf(handle, sizeof(handle), "%d#%d", b[1], a[0]);
  ret = main_p(argc + 1, argv);
  close(a[0]);
  close(b[1]);
  to_proxy = a[1];
  from_proxy = b[0];
  reply("main ret=%d\n", ret);
}

/* Reads up to n bytes, waiting until the deadline (milliseconds of CLOCK_MONOTONIC). */
static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int read_exact(unsigned char* out, size_t n, long long deadline) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p;
    long long left = deadline - now_ms();
    ssize_t r;
    if (left <= 0) return 0;
    p.fd = from_proxy;
    p.events = POLLIN;
    if (poll(&p, 1, (int)left) != 1) continue;
    r = read(from_proxy, out + got, n - got);
    if (r == 0) return 0;
    if (r > 0) got += (size_t)r;
  }
  return 1;
}

static void run_pread(char* args) {
  static unsigned char block[65536 + 1];
  long long deadline = now_ms() + (args != NULL ? atol(args) : 0);
  unsigned char b = 0;
  unsigned short n;
  if (from_proxy < 0) {
    reply("block none\n");
    return;
  }
  do {
    if (!read_exact(&b, 1, deadline)) {
      reply("block none\n");
      return;
    }
  } while (b != 0x17);
  if (!read_exact(block, 2, deadline)) {
    reply("block none\n");
    return;
  }
  memcpy(&n, block, 2);
  if (!read_exact(block, (size_t)n + 1, deadline) || block[n] != 0x17) {
    reply("block none\n");
    return;
  }
  reply("block ");
  print_hex(replies, block, n);
  reply("\n");
}

/* A write to a proxy that has ended fails with EPIPE: an outcome the tests expect (a proxy
 * that gave up on its terminal ends without reading the request), so SIGPIPE is held back
 * for the write instead of ending this program; one it raised is taken away again. */
static ssize_t write_without_sigpipe(int fd, const void* p, size_t n) {
  sigset_t pipe_only, old, pending;
  ssize_t w;
  int err, was_pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  w = write(fd, p, n);
  err = errno;
  if (w < 0 && err == EPIPE && !was_pending && sigismember(&old, SIGPIPE) != 1) {
    struct timespec none = {0, 0};
    sigtimedwait(&pipe_only, NULL, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  errno = err;
  return w;
}

static void run_pwrite(char* args) {
  static unsigned char frame[ANSWER_LEN + 4];
  unsigned short n;
  size_t at = 0;
  long long deadline = now_ms() + 10000;
  if (to_proxy < 0 || args == NULL) {
    reply("not written\n");
    return;
  }
  n = (unsigned short)from_hex(args, frame + 3, ANSWER_LEN);
  frame[0] = 0x17;
  memcpy(frame + 1, &n, 2);
  frame[3 + n] = 0x17;
  while (at < (size_t)n + 4 && now_ms() < deadline) {
    struct pollfd p;
    ssize_t w;
    p.fd = to_proxy;
    p.events = POLLOUT;
    if (poll(&p, 1, 100) != 1) continue;
    w = write_without_sigpipe(to_proxy, frame + at, (size_t)n + 4 - at);
    if (w > 0) at += (size_t)w;
    if (w < 0 && errno == EPIPE) {
      reply("ended\n");
      return;
    }
  }
  reply(at == (size_t)n + 4 ? "written\n" : "not written\n");
}

static void run_do(char* args) {
  static unsigned char request[ANSWER_LEN + 64];
  struct idle_state idle = {0, 0, 0, -100};
  char* req_hex = strtok(args, " ");
  char* buf = strtok(NULL, " ");
  char* opt;
  int use_idle = 0;
  int ret;
  unsigned char* req = NULL;
  if (req_hex == NULL || buf == NULL) {
    reply("usage error\n");
    return;
  }
  while ((opt = strtok(NULL, " ")) != NULL) {
    if (strncmp(opt, "idle=", 5) == 0) {
      idle.break_on = atoi(opt + 5);
      use_idle = 1;
    } else if (strcmp(opt, "reenter") == 0) {
      idle.reenter = 1;
      use_idle = 1;
    }
  }
  if (strcmp(req_hex, "-") != 0) {
    memset(request, 0, sizeof(request));
    from_hex(req_hex, request, ANSWER_LEN);
    req = request;
  }
  ret = eftp_do_p(session, (char*)req, strcmp(buf, "buf") == 0 ? answer : NULL,
                  use_idle ? idle_func : NULL, use_idle ? &idle : NULL);
  report(ret, use_idle ? &idle : NULL);
}

static void run_fork(const char* args) {
  int destroy = args != NULL && strcmp(args, "destroy") == 0;
  int status = 0;
  pid_t got;
  pid_t pid = fork();
  if (pid < 0) {
    reply("fork failed\n");
    return;
  }
  if (pid == 0) {
    if (destroy) eftp_destroy_p(session);
    exit(0);
  }
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) {
    reply("child reaped elsewhere\n");
  } else if (WIFEXITED(status)) {
    reply("child exited %d\n", WEXITSTATUS(status));
  } else {
    reply("child signalled %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

/* The logging thread of "forks" runs while this is zero (read and set atomically). */
static int forks_done;

static void* log_without_pause(void* unused) {
  (void)unused;
  while (!__atomic_load_n(&forks_done, __ATOMIC_RELAXED)) {
    eftp_do_p(NULL, NULL, NULL, NULL, NULL);
  }
  return NULL;
}

static long ms_since(const struct timespec* from) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - from->tv_sec) * 1000L + (now.tv_nsec - from->tv_nsec) / 1000000L;
}

static void run_forks(const char* args) {
  int n = args != NULL ? atoi(args) : 0;
  int destroy = args != NULL && strstr(args, "destroy") != NULL;
  int hung = 0;
  long slowest = 0;
  int i;
  pthread_t logger;
  __atomic_store_n(&forks_done, 0, __ATOMIC_RELAXED);
  if (pthread_create(&logger, NULL, log_without_pause, NULL) != 0) {
    reply("fork failed\n");
    return;
  }
  for (i = 0; i < n; ++i) {
    struct timespec started;
    int status = 0;
    pid_t got = 0;
    pid_t pid;
    clock_gettime(CLOCK_MONOTONIC, &started);
    pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      eftp_do_p(NULL, NULL, NULL, NULL, NULL);
      if (destroy) eftp_destroy_p(session);
      exit(0);
    }
    while (got == 0 && ms_since(&started) < 8000) {
      struct timespec pause = {0, 1000000L};
      got = waitpid(pid, &status, WNOHANG);
      if (got == 0) nanosleep(&pause, NULL);
    }
    if (got == 0) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (ms_since(&started) > slowest) slowest = ms_since(&started);
  }
  __atomic_store_n(&forks_done, 1, __ATOMIC_RELAXED);
  pthread_join(logger, NULL);
  if (i < n) {
    reply("fork failed\n");
  } else {
    reply("forked %d hung %d slowest %ld\n", n, hung, slowest);
  }
}

/* The reply of the commands that open something: the descriptor, or -1 for a failure. */
static void reply_opened(int fd) {
  if (fd >= 0) {
    reply("opened %d\n", fd);
  } else {
    reply("open failed\n");
  }
}

static void run_opentty(const char* how) {
  const char* path = how != NULL && strcmp(how, "ctty") == 0 ? "/dev/tty" : ttyname(1);
  reply_opened(path != NULL ? open(path, O_RDWR) : -1);
}

static void run_setfl(char* args) {
  char* how = args != NULL ? strchr(args, ' ') : NULL;
  int flags = 0;
  if (how == NULL) {
    reply("usage error\n");
    return;
  }
  if (strcmp(how + 1, "nonblock") == 0) flags = O_NONBLOCK;
  if (strcmp(how + 1, "append") == 0) flags = O_APPEND;
  reply(fcntl(atoi(args), F_SETFL, flags) == 0 ? "set\n" : "setfl failed\n");
}

/* Closes every descriptor from low to 1023, whatever each is. */
static void close_from(int low) {
  int fd;
  for (fd = low; fd <= 1023; ++fd) close(fd);
}

#ifndef KIV_LINKED
/* True while the library's file is among the process's mappings. */
static int library_mapped(void) {
  static char entry[PATH_MAX + 256];
  int found = 0;
  FILE* maps = lib_path[0] != 0 ? fopen("/proc/self/maps", "r") : NULL;
  if (maps == NULL) return 1;  /* cannot tell */
  while (fgets(entry, sizeof(entry), maps) != NULL) {
    char* name = strchr(entry, '/');
    if (name == NULL) continue;
    name[strcspn(name, "\n")] = 0;
    if (strcmp(name, lib_path) == 0) found = 1;
  }
  fclose(maps);
  return found;
}
#endif

static void run_unload(void) {
#ifdef KIV_LINKED
  reply("not unloadable\n");
#else
  if (lib == NULL || dlclose(lib) != 0) {
    reply("still mapped\n");
    return;
  }
  lib = NULL;
  reply(library_mapped() ? "still mapped\n" : "unloaded\n");
#endif
}

static void run_connect(const char* args) {
  struct sockaddr_in to;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)(args != NULL ? atoi(args) : 0));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&to, sizeof(to)) == 0) {
    reply("connected %d\n", fd);
    return;
  }
  if (fd >= 0) close(fd);
  reply("connect failed\n");
}

static void run_jwrite(char* args) {
  static char text[LINE_MAX_LEN + 1];
  char* words = args != NULL ? strchr(args, ' ') : NULL;
  size_t n;
  ssize_t w;
  if (words == NULL) {
    reply("usage error\n");
    return;
  }
  n = (size_t)snprintf(text, sizeof(text), "%s\n", words + 1);
  w = write(atoi(args), text, n);
  if (w == (ssize_t)n) {
    reply("wrote\n");
  } else {
    reply("write failed %d\n", w < 0 ? errno : 0);
  }
}

static void run_redirect(const char* path) {
  int fd = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
  if (fd < 0 || (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) != STDOUT_FILENO)) {
    if (fd >= 0) close(fd);
    reply("redirect failed\n");
    return;
  }
  if (fd != STDOUT_FILENO) close(fd);
  reply("redirected\n");
}

int main(int argc, char** argv);

/* Finds the library's functions in the library just loaded; 0, or -1 with the reason on
 * standard error. */
static int find_exports(void) {
#ifdef KIV_LINKED
  eftp_create_p = eftp_create;
  eftp_do_p = eftp_do;
  eftp_destroy_p = eftp_destroy;
#else
  *(void**)(&eftp_create_p) = dlsym(lib, "eftp_create");
  *(void**)(&eftp_do_p) = dlsym(lib, "eftp_do");
  *(void**)(&eftp_destroy_p) = dlsym(lib, "eftp_destroy");
#endif
  *(void**)(&main_p) = dlsym(lib, "main");
  if (eftp_create_p == NULL || eftp_do_p == NULL || eftp_destroy_p == NULL || main_p == NULL ||
      (void*)main_p == (void*)main) {
    fprintf(stderr, "missing export\n");
    return -1;
  }
  return 0;
}

/* The path the library was first loaded from, for "load". */
static const char* lib_file;

static void run_load(void) {
#ifdef KIV_LINKED
  reply("not loadable\n");
#else
  if (lib != NULL) {
    reply("loaded already\n");
    return;
  }
  lib = dlopen(lib_file, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    reply("load failed\n");
    return;
  }
  if (find_exports() != 0) {
    dlclose(lib);
    lib = NULL;
    reply("load failed\n");
    return;
  }
  reply("loaded\n");
#endif
}

/* True for an authorisation result "60" whose response code (bytes 57 and 58 of its data)
 * is "00". */
static int approves(const unsigned char* m) {
  return message_length(m) >= 14 + 59 && m[0] == '6' && m[1] == '0' && m[14 + 57] == '0' &&
         m[14 + 58] == '0';
}

/* Runs the operation of the request to its end on the session: true when it was approved
 * (see "operation"); *last: the result of the last call. With text (room bytes), the answers
 * go there as the reply of "operation" gives them. */
static int operation(const char* req_hex, int* last, char* text, size_t room) {
  static unsigned char request[ANSWER_LEN + 64];
  static char out[ANSWER_LEN];
  size_t used = 0;
  int approved = 0;
  int calls = 0;
  int ret;
  memset(request, 0, sizeof(request));
  from_hex(req_hex != NULL ? req_hex : "", request, ANSWER_LEN);
  memset(out, 0, sizeof(out));
  if (text != NULL) text[0] = 0;
  ret = eftp_do_p(session, (char*)request, out, NULL, NULL);
  while (ret == 0) {
    size_t n = message_length((const unsigned char*)out);
    size_t i;
    if (approves((const unsigned char*)out)) approved = 1;
    /* Two hex digits an answer byte, a comma between answers, as much as fits. */
    if (text != NULL && used + 2 * n + 2 < room) {
      if (used > 0) text[used++] = ',';
      for (i = 0; i < n; ++i) used += (size_t)sprintf(text + used, "%02x", (unsigned char)out[i]);
      text[used] = 0;
    }
    if (++calls == 64) break;
    ret = eftp_do_p(session, NULL, out, NULL, NULL);
  }
  *last = ret;
  return approved && ret == 9;
}

static void run_operation(const char* req_hex) {
  static char text[1 << 20];
  int last = 0;
  int approved = operation(req_hex, &last, text, sizeof(text));
  reply("operation ret=%d approved=%s answers=%s\n", last, approved ? "yes" : "no",
        text[0] != 0 ? text : "-");
}

static void run_forkop(const char* req_hex) {
  int status = 0;
  pid_t got;
  pid_t pid = fork();
  if (pid < 0) {
    reply("fork failed\n");
    return;
  }
  if (pid == 0) {
    int last = 0;
    int approved = operation(req_hex, &last, NULL, 0);
    /* The parent's journal is the parent's to write. */
    if (echo_results) __fpurge(stdout);
    exit(approved ? 0 : 1);
  }
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFEXITED(status)) {
    reply("child %d exited %d\n", (int)pid, WEXITSTATUS(status));
  } else {
    reply("child %d signalled %d\n", (int)pid, got == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

static void run_nofile(const char* args) {
  struct rlimit limit;
  if (args == NULL || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    reply("nofile failed\n");
    return;
  }
  limit.rlim_cur = (rlim_t)atol(args);
  reply(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "nofile set\n" : "nofile failed\n");
}

/* The descriptors "fillfds" holds. */
static int* filled;
static size_t filled_count;

static void run_fillfds(void) {
  size_t room = 0;
  for (;;) {
    int fd;
    if (filled_count == room) {
      int* more = realloc(filled, (room + 256) * sizeof(int));
      if (more == NULL) break;
      filled = more;
      room += 256;
    }
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE) {
        reply("filled %lu\n", (unsigned long)filled_count);
      } else {
        reply("fill failed %d\n", errno);
      }
      return;
    }
    filled[filled_count++] = fd;
  }
  reply("fill failed %d\n", ENOMEM);
}

static void run_freefds(void) {
  size_t n = filled_count;
  while (filled_count > 0) close(filled[--filled_count]);
  free(filled);
  filled = NULL;
  reply("freed %lu\n", (unsigned long)n);
}

static void dispatch(char* line);

/* The commands of "thread", one after another on the thread; the text is the thread's. */
static void* run_commands(void* text) {
  char* next = (char*)text;
  while (next != NULL) {
    char* command = next;
    char* end = strchr(next, ';');
    if (end != NULL) *end = 0;
    next = end != NULL ? end + 1 : NULL;
    dispatch(command);
  }
  return NULL;
}

static void run_thread(const char* commands) {
  static char text[LINE_MAX_LEN];
  char* said = NULL;
  size_t said_len = 0;
  size_t i;
  pthread_t worker;
  FILE* own_replies = replies;
  /* The worker's replies are gathered (in memory: no descriptor) while this thread waits, so
   * that the command gets one line, as every command does. */
  FILE* gathered = open_memstream(&said, &said_len);
  if (gathered == NULL) {
    reply("thread failed\n");
    return;
  }
  snprintf(text, sizeof(text), "%s", commands != NULL ? commands : "");
  replies = gathered;
  if (pthread_create(&worker, NULL, run_commands, text) != 0) {
    replies = own_replies;
    fclose(gathered);
    free(said);
    reply("thread failed\n");
    return;
  }
  pthread_join(worker, NULL);
  replies = own_replies;
  fclose(gathered);
  while (said_len > 0 && said[said_len - 1] == '\n') said[--said_len] = 0;
  for (i = 0; i < said_len; ++i) {
    if (said[i] == '\n') {
      reply(" ; ");
    } else {
      fputc(said[i], replies);
    }
  }
  reply("\n");
  free(said);
}

static int usage(void) {
  fprintf(stderr,
          "usage: cashdesk_app <libkiv_vs.so> [--replies-fd N] [--close-fds] [--hold-fds N]\n");
  return 2;
}

/* One command line (see the top of this file); the line is taken apart. */
static void dispatch(char* line) {
  char* cmd;
  char* rest;
  line[strcspn(line, "\r\n")] = 0;
  cmd = strtok(line, " \t");
  if (cmd == NULL) return;
  rest = strtok(NULL, "");
  if (strcmp(cmd, "create") == 0) {
    session = eftp_create_p(rest);
    reply("create %s\n", session != NULL ? "ok" : "null");
  } else if (strcmp(cmd, "do") == 0) {
    run_do(rest != NULL ? rest : (char*)"");
  } else if (strcmp(cmd, "clear") == 0) {
    memset(answer, 0, sizeof(answer));
    reply("cleared\n");
  } else if (strcmp(cmd, "bad") == 0) {
    static int junk[64];
    void* handle = (rest != NULL && strcmp(rest, "junk") == 0) ? (void*)junk : NULL;
    report(eftp_do_p(handle, NULL, answer, NULL, NULL), NULL);
  } else if (strcmp(cmd, "destroy") == 0) {
    eftp_destroy_p(session);
    session = NULL;
    reply("destroyed\n");
  } else if (strcmp(cmd, "sleep") == 0) {
    long ms = rest != NULL ? atol(rest) : 0;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
    reply("slept\n");
  } else if (strcmp(cmd, "main") == 0) {
    run_main(rest != NULL ? rest : (char*)"", 1);
  } else if (strcmp(cmd, "mainnp") == 0) {
    run_main(rest != NULL ? rest : (char*)"", 0);
  } else if (strcmp(cmd, "pread") == 0) {
    run_pread(rest);
  } else if (strcmp(cmd, "pwrite") == 0) {
    run_pwrite(rest);
  } else if (strcmp(cmd, "sigchld") == 0) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_handler = rest != NULL && strcmp(rest, "ignore") == 0 ? SIG_IGN : SIG_DFL;
    action.sa_flags = rest != NULL && strcmp(rest, "nocldwait") == 0 ? SA_NOCLDWAIT : 0;
    if (rest != NULL && strcmp(rest, "waitreap") == 0) {
      action.sa_handler = reap_in_handler;
      action.sa_flags = SA_RESTART;
    }
    reply("sigchld %s\n", sigaction(SIGCHLD, &action, NULL) == 0 ? "set" : "failed");
  } else if (strcmp(cmd, "fork") == 0) {
    run_fork(rest);
  } else if (strcmp(cmd, "open") == 0) {
    reply_opened(rest != NULL ? open(rest, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1);
  } else if (strcmp(cmd, "closefrom") == 0) {
    int low = rest != NULL ? atoi(rest) : 0;
    close_from(low);
    reply("closed from %d\n", low);
  } else if (strcmp(cmd, "connect") == 0) {
    run_connect(rest);
  } else if (strcmp(cmd, "jwrite") == 0) {
    run_jwrite(rest);
  } else if (strcmp(cmd, "redirect") == 0) {
    run_redirect(rest);
  } else if (strcmp(cmd, "dup") == 0) {
    int fd = rest != NULL ? dup(atoi(rest)) : -1;
    if (fd >= 0) {
      reply("duped %d\n", fd);
    } else {
      reply("dup failed\n");
    }
  } else if (strcmp(cmd, "opentty") == 0) {
    run_opentty(rest);
  } else if (strcmp(cmd, "openread") == 0) {
    reply_opened(rest != NULL ? open(rest, O_RDONLY) : -1);
  } else if (strcmp(cmd, "setfl") == 0) {
    run_setfl(rest);
  } else if (strcmp(cmd, "forks") == 0) {
    run_forks(rest);
  } else if (strcmp(cmd, "unload") == 0) {
    run_unload();
  } else if (strcmp(cmd, "load") == 0) {
    run_load();
  } else if (strcmp(cmd, "thread") == 0) {
    run_thread(rest);
  } else if (strcmp(cmd, "operation") == 0) {
    run_operation(rest);
  } else if (strcmp(cmd, "forkop") == 0) {
    run_forkop(rest);
  } else if (strcmp(cmd, "nofile") == 0) {
    run_nofile(rest);
  } else if (strcmp(cmd, "fillfds") == 0) {
    run_fillfds();
  } else if (strcmp(cmd, "freefds") == 0) {
    run_freefds();
  } else if (strcmp(cmd, "pclose") == 0) {
    if (to_proxy >= 0) close(to_proxy);
    if (from_proxy >= 0) close(from_proxy);
    to_proxy = from_proxy = -1;
    reply("closed\n");
  } else {
    reply("unknown command\n");
  }
}

int main(int argc, char** argv) {
  static char line[LINE_MAX_LEN];
  int replies_fd = -1;
  int close_fds = 0;
  int hold_fds = 0;
  int i;
  if (argc < 2) return usage();
  for (i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--replies-fd") == 0 && i + 1 < argc) {
      replies_fd = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--close-fds") == 0) {
      close_fds = 1;
    } else if (strcmp(argv[i], "--hold-fds") == 0 && i + 1 < argc) {
      hold_fds = atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (close_fds) close_from(STDERR_FILENO + 1);
  for (i = 0; i < hold_fds; ++i) {
    if (open("/dev/null", O_RDONLY) < 0) {
      fprintf(stderr, "--hold-fds: %s\n", strerror(errno));
      return 2;
    }
  }
  replies = stdout;
  if (replies_fd >= 0) {
    replies = fdopen(replies_fd, "w");
    if (replies == NULL) {
      fprintf(stderr, "--replies-fd: %s\n", strerror(errno));
      return 2;
    }
    echo_results = 1;
    /* Large enough that the desk itself never writes it out during a test (glibc takes the
     * size only with a buffer given). */
    setvbuf(stdout, journal_buffer, _IOFBF, sizeof(journal_buffer));
  }
  /* As its mappings name it (for unload). */
  lib_file = argv[1];
  if (realpath(argv[1], lib_path) == NULL) lib_path[0] = 0;
#ifdef KIV_LINKED
  /* Loaded already: the handle only finds the library's main, and proves that the copy
   * named is the one the program was linked to. */
  lib = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
  if (lib == NULL) {
    fprintf(stderr, "%s is not the library loaded\n", argv[1]);
    return 2;
  }
#else
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
#endif
  if (find_exports() != 0) return 2;
  setvbuf(replies, NULL, _IOLBF, 0);
  while (fgets(line, sizeof(line), stdin) != NULL) dispatch(line);
  if (lib != NULL) dlclose(lib);
  /* The journal is never flushed: what it still holds goes with the process. */
  if (echo_results) __fpurge(stdout);
  return 0;
}

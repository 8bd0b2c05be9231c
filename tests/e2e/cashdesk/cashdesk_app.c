/* A cash-desk application in C: loads libkiv_vs with dlopen and calls its three functions as
 * a line-by-line command script on standard input tells it, printing each result on
 * standard output. The end-to-end tests drive it.
 *
 *   cashdesk_app <path of libkiv_vs.so>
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
 * The answer is shown as long as its header says (two hex digits up to 254, else two bytes
 * high first); "-" for an untouched (zero) buffer. Exit status 0, or 2 for a usage error.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define ANSWER_LEN 16384
#define LINE_MAX_LEN (2 * ANSWER_LEN + 256)

typedef int (*FUN_IDLE)(void*);
typedef void* (*create_fn)(char*);
typedef int (*do_fn)(void*, char*, char*, FUN_IDLE, void*);
typedef void (*destroy_fn)(void*);

static create_fn eftp_create_p;
static do_fn eftp_do_p;
static destroy_fn eftp_destroy_p;

static void* session;
static char answer[ANSWER_LEN];

struct idle_state {
  int break_on;  /* ask for a break on this call; 0: never */
  int calls;
  int reenter;
  int inner;     /* result of the re-entrant call; -100 when none was made */
};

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

static void print_hex(const unsigned char* p, size_t n) {
  size_t i;
  if (n == 0) {
    fputs("-", stdout);
    return;
  }
  for (i = 0; i < n; ++i) printf("%02x", p[i]);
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
  printf("ret=%d out=", ret);
  print_hex((const unsigned char*)answer, message_length((const unsigned char*)answer));
  printf(" idle=%d", idle != NULL ? idle->calls : 0);
  if (idle != NULL && idle->inner != -100) printf(" inner=%d", idle->inner);
  printf("\n");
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
    printf("usage error\n");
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

int main(int argc, char** argv) {
  static char line[LINE_MAX_LEN];
  void* lib;
  if (argc != 2) {
    fprintf(stderr, "usage: cashdesk_app <libkiv_vs.so>\n");
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  *(void**)(&eftp_create_p) = dlsym(lib, "eftp_create");
  *(void**)(&eftp_do_p) = dlsym(lib, "eftp_do");
  *(void**)(&eftp_destroy_p) = dlsym(lib, "eftp_destroy");
  if (eftp_create_p == NULL || eftp_do_p == NULL || eftp_destroy_p == NULL) {
    fprintf(stderr, "missing export\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof(line), stdin) != NULL) {
    char* cmd;
    char* rest;
    line[strcspn(line, "\r\n")] = 0;
    cmd = strtok(line, " ");
    if (cmd == NULL) continue;
    rest = strtok(NULL, "");
    if (strcmp(cmd, "create") == 0) {
      session = eftp_create_p(rest);
      printf("create %s\n", session != NULL ? "ok" : "null");
    } else if (strcmp(cmd, "do") == 0) {
      run_do(rest != NULL ? rest : (char*)"");
    } else if (strcmp(cmd, "clear") == 0) {
      memset(answer, 0, sizeof(answer));
      printf("cleared\n");
    } else if (strcmp(cmd, "bad") == 0) {
      static int junk[64];
      void* handle = (rest != NULL && strcmp(rest, "junk") == 0) ? (void*)junk : NULL;
      report(eftp_do_p(handle, NULL, answer, NULL, NULL), NULL);
    } else if (strcmp(cmd, "destroy") == 0) {
      eftp_destroy_p(session);
      session = NULL;
      printf("destroyed\n");
    } else if (strcmp(cmd, "sleep") == 0) {
      long ms = rest != NULL ? atol(rest) : 0;
      struct timespec ts;
      ts.tv_sec = ms / 1000;
      ts.tv_nsec = (ms % 1000) * 1000000L;
      nanosleep(&ts, NULL);
      printf("slept\n");
    } else {
      printf("unknown command\n");
    }
  }
  dlclose(lib);
  return 0;
}

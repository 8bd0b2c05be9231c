/* A login through libkiv_vs, as a cash-desk application makes it.
 * Build: cc cashdesk_example.c -I<kiv>/src/cashdesk/api -L<home>/bin -lkiv_vs
 *        -Wl,-rpath,<home>/bin */
#include <stdio.h>

#include "kiv_vs.h"

/* Runs about every millisecond while an answer is awaited (with [TILL] BREAK=true in
 * veltamgl.cfg); returning non-zero asks the terminal to break the operation off. */
static int idle(void* data) {
  (void)data;
  return 0;
}

int main(void) {
  /* "30" login, terminal id "0001234567", data length "00", no data. */
  char request[] = "30000123456700";
  static char answer[16384];

  void* session = eftp_create(NULL);
  if (session == NULL) return 1;

  /* The request, then one answer per call while the result is 0; 9 ends the operation. */
  int result = eftp_do(session, request, answer, idle, NULL);
  while (result == 0) {
    printf("answer %.2s\n", answer);
    result = eftp_do(session, NULL, answer, idle, NULL);
  }
  /* After a failure the buffer holds a "5X" message: its code and text follow the header. */
  int failed = answer[0] == '5' && answer[1] == 'X';
  printf("ended %d%s\n", result, failed ? ": failed" : "");

  eftp_destroy(session);
  return failed;
}

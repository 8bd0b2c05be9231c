/* A sale and the reversal of that sale through libkiv_vs, as a cash-desk application makes
 * them (default result mode: eftp_do returns 0 or 9).
 * Run:   sale_reversal [<terminal id> [<amount in kopecks> [<pause in s>]]]
 *        (1234567, 1234, 8); the pause is the one eftpos.cfg sets after a sale that ended
 *        well (DefaultOkTimeout, or TimeoutAfter-10-Ok; 8 s when neither is set).
 * Exit:  0 sold and reversed; 1 not sold; 2 bad arguments; 3 outcome unknown (see the
 *        terminal); 4 sold, not reversed.
 * Build: cc cashdesk_sale_reversal.c -I<kiv>/src/cashdesk/api -L<home>/bin -lkiv_vs
 *        -Wl,-rpath,<home>/bin -o sale_reversal */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kiv_vs.h"

#define ESC '\x1b'
#define MAX_WAITS 10 /* "XL" (no answer yet) waited on before the outcome counts as unknown */

/* What one operation brought back. */
struct outcome {
  int approved;        /* a "60" with the response code "00" came */
  char code[3];        /* the response code of the "60" ("" when none came) */
  char reference[13];  /* the reference number of the "60" */
  char failure[128];   /* code and text of the last "5X", or the answer that refused */
};

/* The data length a message's header gives: two upper-case hexadecimal digits up to 254,
 * else two bytes, high byte first. */
static size_t data_length(const char* message) {
  const unsigned char* p = (const unsigned char*)message + 12;
  if (p[0] >= '0') {
    char digits[3] = {(char)p[0], (char)p[1], 0};
    return (size_t)strtoul(digits, NULL, 16);
  }
  return (size_t)p[0] * 256 + p[1];
}

/* A request: work id, terminal id padded on the left with "0" to ten characters, data length
 * (two hexadecimal digits: every request here is shorter than 255 bytes), data. */
static void make_request(char* out, const char* wid, const char* tid, const char* data) {
  sprintf(out, "%s%.*s%s%02X%s", wid, (int)(10 - strlen(tid)), "0000000000", tid,
          (unsigned)strlen(data), data);
}

/* Takes one answer of an operation that goes on (eftp_do returned 0). */
static void take_answer(const char* answer, struct outcome* out) {
  const char* data = answer + 14;
  size_t length = data_length(answer);
  if (memcmp(answer, "60", 2) == 0 && length >= 59) {
    /* Result code 1, amount 12, currency 3, date and time 14, merchant id 15, reference
     * number 12, response code 2; then authorisation code, card, card type, text, each
     * ended by ESC, and additional data. The card is not shown. */
    const char* text = data + 59;
    int ended = 0;
    memcpy(out->code, data + 57, 2);
    out->code[2] = 0;
    memcpy(out->reference, data + 45, 12);
    out->reference[12] = 0;
    out->approved = strcmp(out->code, "00") == 0;
    while (ended < 3 && text < data + length) {
      if (*text++ == ESC) ++ended;
    }
    printf("result: response code %s, reference number %s, %.*s\n", out->code,
           out->reference, (int)strcspn(text, "\x1b"), text);
  } else if (memcmp(answer, "32", 2) == 0 && length >= 1) {
    printf("slip: %.*s\n", (int)length - 1, data + 1); /* data[0] "1": the last line */
  } else if (memcmp(answer, "5X", 2) == 0) {
    snprintf(out->failure, sizeof out->failure, "%.*s", (int)length, data);
  } else if (memcmp(answer, "51", 2) == 0 || memcmp(answer, "54", 2) == 0) {
    snprintf(out->failure, sizeof out->failure, "%.2s: %s", answer,
             answer[1] == '1' ? "log in first" : "no such reference number");
  } else if (memcmp(answer, "55", 2) == 0) {
    printf("terminal busy...\n");
  }
}

/* Runs one operation: the request, then one call per answer until it ends. Returns 0 when
 * it ran to its end, 1 when it failed, 2 when its outcome is unknown. */
static int run(void* session, char* request, struct outcome* out) {
  static char answer[16384];
  int waits = 0;
  int result;
  memset(out, 0, sizeof *out);
  result = eftp_do(session, request, answer, NULL, NULL);
  for (;;) {
    if (result == 0) {
      take_answer(answer, out);
    } else if (memcmp(answer, "5X", 2) != 0 || answer[14] != 'X') {
      /* 9 after the last answer: the buffer still holds that answer, taken already. */
      return out->failure[0] != 0;
    } else if (answer[15] == 'L' && ++waits <= MAX_WAITS) {
      printf("no answer yet, waiting on\n"); /* "XL": the operation still runs */
    } else {
      /* The library's own message ("XA" ended badly or refused within the pause, "X8" no
       * proxy, ...) in place of the answer; a "5X" before it tells more. */
      if (out->failure[0] == 0)
        snprintf(out->failure, sizeof out->failure, "%.*s", (int)data_length(answer),
                 answer + 14);
      return answer[15] == 'L' ? 2 : 1;
    }
    result = eftp_do(session, NULL, answer, NULL, NULL);
  }
}

int main(int argc, char** argv) {
  const char* tid = argc > 1 ? argv[1] : "1234567";
  long amount = argc > 2 ? atol(argv[2]) : 1234;
  unsigned pause = argc > 3 ? (unsigned)atoi(argv[3]) : 8;
  char request[64];
  char data[40];
  struct outcome sale;
  struct outcome reversal;
  int status;
  void* session;

  if (strlen(tid) < 1 || strlen(tid) > 10 || amount <= 0 || amount > 999999999999L) return 2;
  session = eftp_create(NULL);
  if (session == NULL) return 1;

  /* "10" sale: the amount in twelve digits. */
  sprintf(data, "%012ld", amount);
  make_request(request, "10", tid, data);
  status = run(session, request, &sale);
  if (!sale.approved) {
    printf("not sold: %s\n", sale.failure[0] ? sale.failure
                             : sale.code[0] ? "declined" : "no result");
    eftp_destroy(session);
    return status == 2 ? 3 : 1; /* unknown: look at the terminal before selling again */
  }
  /* Approved, even when the operation broke off afterwards (the slip): the terminal took
   * the money, and the reversal gives it back. */
  if (status != 0) printf("sold, then: %s\n", sale.failure);

  /* A request within the pause after the last operation is refused ("XA"): wait it out. */
  sleep(pause + 1);

  /* "1A" reversal of a sale: the sale's reference number and its amount. */
  sprintf(data, "%s%012ld", sale.reference, amount);
  make_request(request, "1A", tid, data);
  status = run(session, request, &reversal);
  eftp_destroy(session);
  if (!reversal.approved) {
    printf("sale %s not reversed: %s\n", sale.reference, reversal.failure[0] ? reversal.failure
                                          : reversal.code[0] ? "declined" : "no result");
    return status == 2 ? 3 : 4;
  }
  printf("sale %s reversed\n", sale.reference);
  return 0;
}

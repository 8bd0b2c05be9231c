/* libkiv_vs: the cash-desk interface.
 *
 * A cash-desk application runs card payments, reversals, day-end operations and reports
 * through three functions. An operation is one request and the answers that follow it. For
 * each operation the library starts the proxy kiv_vm from its own directory, hands it the
 * request, and hands its answers back one per call until the operation ends.
 *
 * Messages: every request and answer is an EFTP message: a two-character work id; the
 * terminal id, 1 to 10 letters or digits padded on the left with "0" to ten characters; the
 * data length, two upper-case hexadecimal digits for 0 to 254 bytes, else two bytes, high byte
 * first; the data. A login is "30" + id + "00"; a sale "10" + id + "0C" + the amount in twelve
 * digits ("000000001234" is 12.34); the reversal of a sale "1A" + id + "18" + the reference
 * number of the sale's "60" (its data bytes 45 to 56) + the amount. The answers: "50" taken,
 * "55" still working (call again), "60" the authorisation result (response code at data bytes
 * 57 and 58: "00" approved), "32" slip lines ("1" then the text marks the last), "5X" a
 * failure (a code and a text), always the operation's last answer. README.md, "Messages
 * between the cash desk and the library", gives every work id a cash desk sends with its
 * data, every answer, the "60" field by field, every "5X" code a cash desk can see, and the
 * pause; examples/ has a login and a sale with its reversal.
 *
 *   void* s = eftp_create(path);                      once
 *   r = eftp_do(s, request, answer, idle, data);      the request; r 0: an answer is in
 *   r = eftp_do(s, NULL, answer, idle, data);         each further answer, until r is 9
 *   eftp_destroy(s);                                  at the end
 *
 * Results (default mode): 0 an answer was copied and the operation goes on; 9 the operation
 * ended, or the step failed. After a good end the answer buffer is left as it was: it keeps
 * the last answer, handed over already by the call before. After a failure it holds the
 * library's "5X" message, whose data is a code beginning with "X" and a text:
 *   "XA..." the operation ended badly (after a "5X" answer of the proxy's, or the proxy ended
 *           without a word or never said "HELLO" within the HELLO wait and its terminal
 *           channel's set-up time: see the log and kiv_expt.log), or the request came within the
 *           pause after the previous operation: nothing was started (<home>eftpos.cfg sets
 *           the pause: by default 8 s after an operation, 2 s after a login);
 *   "XL..." no answer within the wait (the operation still runs and its proxy is never
 *           stopped: call again without a request to wait on and collect its late answers).
 *           A request for the same terminal goes to that operation, as any request during an
 *           operation does, and the answers that follow are that operation's, once a call has
 *           taken an answer since the last "XL" and no request of the operation has got
 *           "XP". Otherwise (no answer taken since the last "XL", or an "XP" got before or
 *           after it) the request gets "XP" while an answer of the operation waits untaken,
 *           else it ends that operation's proxy and starts a new operation with a new proxy.
 *           A request refused (within the pause, or as longer than 16384 bytes) changes
 *           nothing: the operation given up, and any "XP", stay as they were. So after "XL" or
 *           "XP" call without a request until the operation ends (9) before a new request.
 *           Before the proxy's "HELLO" nothing is given up: the next call waits for it again
 *           (a request replaces the one waiting) until both the HELLO wait (30 s) has run out
 *           and its terminal channel's set-up time has passed;
 *   "X8..." kiv_vm could not be started, or the lock files not had within 7 s (the pause
 *           after a good operation of the request's work id is then in force: a request sent
 *           again within it gets "XA");
 *   "X4..." no request while no operation runs, or a request whose terminal id holds
 *           anything but [0-9A-Za-z] (the id names a lock file and a proxy argument);
 *   "X5..." a request for another terminal while an operation runs (it goes on);
 *   "X7..." eftp_do called while another call of the same session runs;
 *   "XP..." a request for the same terminal while answers of the operation given up after
 *           "XL" wait untaken: nothing was started; collect them (calls without a request)
 *           until that operation ends (9), then send the request again;
 *   "XT..." another operation of the same terminal still ran after 30 s: nothing was started
 *           (the pause after a good operation of the request's work id is then in force: a
 *           request sent again within it gets "XA");
 *   "X6..." the pipes to the proxy could not be made;
 *   "X1...", "XB..." no handle, or one that is not a live session.
 *   "X2..." the library failed inside (an exception, which never reaches the caller).
 * With [TILL] OLDRET=true in veltamgl.cfg the internal result is returned instead (-1 as
 * 65535, 4, 5, 6, 7, 8, 10, 12, 13) and the buffer keeps the last answer; a request within the
 * pause then gets 10 and "5X" "I3..."; only the handle errors still give 9 with their message.
 * Texts are Russian in code page 1251 when [TILL] CP is 1251 (the default), else English.
 *
 * Buffers: the request is read up to the length its header gives (at most 16384 bytes in
 * all); the answer buffer must hold 16384 bytes, and a NUL follows an answer when there is
 * room. Either may be NULL: without a request a call fetches the next answer; without an
 * answer buffer it only sends.
 *
 * The library also exports int main(int argc, char** argv), reached through dlsym: the launcher
 * from a command line. argv: the program's path (its directory holds kiv_vm; its parent is
 * the home of the lock files), the pipe handle text "<write fd>#<read fd>" (the ends the proxy
 * is to use) or "-" (none: kiv_vm runs its command-line mode), the configuration path (double quotes around any argument are removed first)
 * or "-", the terminal id (1 to 10 characters of [0-9A-Za-z]). It starts kiv_vm holding the
 * terminal's lock and returns 0; 1 when the lock files could not be had within 7 s; -1 for
 * a missing or bad terminal id or a lock that cannot be taken at all; -5 when another
 * operation of the terminal still held its lock after 30 s (main then waited for it holding
 * no other lock); -4 when kiv_vm could not be started (also for a handle text that is neither
 * two descriptors nor "-"). The
 * proxy is waited for (at most 30 s, then ended), and its lock released, by the next call or
 * when the library unloads.
 *
 * Forked children: only the process that started a proxy (through eftp_do or main) waits for
 * it, ends it or releases its terminal's lock. A child the cash desk forks leaves both to it,
 * also when the child's exit() unloads the library or an atexit handler calls eftp_destroy:
 * the child only closes its own copies of the descriptors, and the parent's operation goes
 * on as before. A child forked while another thread logs never hangs on a lock of the log.
 *
 * Descriptors: between operations the log keeps one descriptor in the cash desk's process,
 * however many lines, calls, threads, loads and unloads there have been (the library may be
 * loaded on a thread that ends and called from any thread; unloading it closes that
 * descriptor). The cash desk may close it (and reuse the number) at any time: the log then
 * takes its log again, leaving at most one descriptor of its own open for each such change,
 * or goes on without one. It never writes into or closes a descriptor of the cash desk's,
 * except a close-on-exec one that the cash desk makes itself of a standard output the log
 * shares (a file, a socket, a device: a duplicate, or the file opened again by name), which
 * it cannot tell from its own.
 *
 * Threads: a session belongs to one thread at a time; the library has no threads of its own.
 * The idle function runs on the caller's thread about every millisecond while an answer is
 * awaited (only with [TILL] BREAK=true); returning non-zero asks the terminal for a break.
 * Sessions of different terminals may run at once, in threads or processes; operations of one
 * terminal are serialised through its lock file: a request waits up to 30 s for the terminal's
 * running operation to end, then gets "XT". One thread running two sessions of the same
 * terminal at once therefore gets "XT" on the second after 30 s.
 */
#ifndef KIV_CASHDESK_KIV_VS_H_
#define KIV_CASHDESK_KIV_VS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The idle function: pvData is the caller's; non-zero asks for a break. */
typedef int (*FUN_IDLE)(void* pvData);

/* A new session; szConfigPath (may be NULL) is only passed on to the proxy for its log.
 * Reads <home>veltamgl.cfg and <home>eftpos.cfg, home being the parent of the library's
 * directory, and sets KIV_L_LEVEL in the process environment (setenv) for the proxies it
 * starts: call it while no other thread reads the environment. Never NULL unless memory runs
 * out. */
void* eftp_create(char* szConfigPath);

/* One step of an operation; see above. */
int eftp_do(void* pvSelf, char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData);

/* Ends the session: waits for a running proxy to end, at most 30 s (then ends it, with every
 * process it started), releases the terminal's lock file and frees the session. Answers no
 * call took are written to the log whole, card data masked. The handle is invalid
 * afterwards. Called from the idle function while eftp_do runs, it takes effect when
 * that eftp_do returns. */
void eftp_destroy(void* pvSelf);

#ifdef __cplusplus
}
#endif

#endif  /* KIV_CASHDESK_KIV_VS_H_ */

// Writing through a blocking descriptor without ever waiting in the write.
//
// A program's standard output is a pipe whose open file description the program owns and keeps
// blocking; when the process cannot open the pipe again (another user made it, or there is no
// /proc) a logger has only a duplicate of that description, and setting O_NONBLOCK on it would
// change the program's own descriptor. These two calls write through it all the same without
// waiting for a reader that has stopped: the caller waits for room itself, with poll and a
// bound of its own, and calls again.
//
// Neither raises SIGPIPE's question: a caller whose reader may be gone guards the call
// (units/base/sigpipe_guard.h). Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiv_files {

// Writes up to len bytes with the kernel told not to wait for room (pwritev2, RWF_NOWAIT):
// the count written (a pipe takes at most PIPE_BUF bytes whole or not at all), or -1 with
// errno: EAGAIN when there is no room now; EOPNOTSUPP when the kernel cannot be told so for
// this descriptor (an older kernel, a device, a regular file: use WriteWhenRoom); else the
// write's own error (EPIPE, ENOSPC, EINTR, ...).
ssize_t WriteNoWait(int fd, const void* data, size_t len);

// Without the kernel's help: looks with poll whether the descriptor has room and only then
// writes, at most PIPE_BUF bytes, which a pipe with room takes without waiting. The count
// written, or -1 with errno: EAGAIN when poll sees no room now, else poll's or the write's own
// error. Another writer of the same pipe that fills it between the look and the write can
// still make that write wait: WriteNoWait has no such gap, so it comes first where it works.
ssize_t WriteWhenRoom(int fd, const void* data, size_t len);

}  // namespace kiv_files

// The process's own id, asked of the system once: getpid() is a system call, and the logger
// and the lock files want it for every line. A child made by fork() asks again.
//
// Threads: any; the first call of a process registers a fork handler (it goes with the library
// when the library is unloaded).
#pragma once

#include <sys/types.h>

pid_t OwnPid();

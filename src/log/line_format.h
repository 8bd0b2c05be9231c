// The log's line format and the emergency log's line: free functions of the text alone.
//
// A line is (bytes, nothing between the pieces): "%Y-%m-%d %H.%M.%S" local time, the writer
// (" {%08X} : " with the process id, or, when the logger's level is kLongFormMaxLevel or
// less, " {%08X} L[<logger level>:<line level>] : "), the text with every control byte (below
// 0x20, and 0x7F) written as "\xHH" so that outside data can never start a line of its own,
// then CR LF.
//
// Threads: every function may be called from any thread; AppendStamp takes a lock of its own
// (a ForkMutex, see units/base/fork_mutex.h), the others none.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace kiv_log {

// Up to this logger level lines carry the long writer form with both levels.
constexpr int kLongFormMaxLevel = 50;

// Appends "%Y-%m-%d %H.%M.%S" of the local time now (19 characters; zeros when it cannot be
// had). The C library's lock of the local time stays held in a child forked while another
// thread was inside localtime_r, so stamps are made under a fork-safe lock of their own.
void AppendStamp(std::string& out);
// Appends the writer piece of a line (see above) for process pid.
void AppendWriter(std::string& out, unsigned pid, int iLoggerLevel, int iLineLevel);
// Appends text with control bytes escaped as "\xHH".
void AppendEscaped(std::string& out, const char* text, size_t len);
// vsnprintf into a string of any length; "" when the format fails.
std::string FormatV(const char* fmt, va_list args);
// The leading "[tag]" of a line's format (or of Data's leading text): a bracket, letters,
// digits and "_:.-" (at most kMaxTag characters in all), a bracket. Taken from the format,
// never from the expanded text, so that a note about a missing line carries no data of it;
// "" when the format does not begin so.
constexpr size_t kMaxTag = 40;
std::string LineTag(const char* from);

// Appends one line (stamp, " {%08X} : ", the text escaped, CR LF) to pccFile, or to
// "kiv_expt.log" in the working directory when it is nullptr, without a lock: one write, so
// that it lands whole beside other processes' lines. Its open never waits (a FIFO there fails
// it) and no write raises SIGPIPE. True when the line was written and the file closed without
// error.
bool AppendNoteLine(const char* pccFile, const std::string& text);
// AppendNoteLine of the formatted text to "kiv_expt.log" in the working directory.
bool Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kiv_log

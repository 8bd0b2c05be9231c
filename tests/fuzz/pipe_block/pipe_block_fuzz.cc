// Bytes from another process on the library's pipes: the block decoder, fed in pieces cut
// where the input says, and the pipe reader on a real pipe. Whatever comes in, every block
// handed out must be one that was framed whole in the input, and the reader must end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "units/proc/pipe_frame.h"
#include "units/proc/pipes.h"

namespace {

// A delivered block must appear in the input framed: mark, length, data, mark.
void CheckFramedIn(const std::string& input, const char* data, size_t len) {
  unsigned char head[3];
  PipeFrameHead(static_cast<uint16_t>(len), head);
  std::string frame(reinterpret_cast<char*>(head), 3);
  frame.append(data, len);
  frame += static_cast<char>(kPipeFrameMark);
  if (input.find(frame) == std::string::npos) std::abort();
}

void FeedDecoder(const std::string& input, size_t step, size_t cap) {
  PipeFrameDecoder dec;
  std::string out(cap, '\0');
  size_t at = 0;
  while (at < input.size()) {
    size_t piece = std::min(step, input.size() - at);
    size_t took = dec.Append(input.data() + at, piece);
    at += took;
    for (;;) {
      size_t len = 0;
      PipeFrameDecoder::Status st = dec.Take(&out[0], cap, &len);
      if (st == PipeFrameDecoder::Status::kBlock) {
        if (len > cap) std::abort();
        CheckFramedIn(input, out.data(), len);
      }
      if (st != PipeFrameDecoder::Status::kNeedMore) continue;
      if (at < input.size() && took > 0) break;
      if (!dec.Started()) break;
      dec.DropStart();  // the end of the input: give up a block under way
    }
  }
}

// The same bytes through a real pipe whose writer then goes away.
void FeedPipe(const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) return;
  ssize_t written = write(fds[1], input.data(), std::min<size_t>(input.size(), 60000));
  close(fds[1]);
  if (written < 0) {
    close(fds[0]);
    return;
  }
  const size_t fits = static_cast<size_t>(written);
  UnnamedPipes reader;
  if (!reader.Import(("999999#" + std::to_string(fds[0])).c_str())) std::abort();
  std::string buf(16384, '\0');
  for (int guard = 0; guard < 100000 && !reader.AtEof(); ++guard) {
    int n = reader.ReadBlock(&buf[0], 16384, UnnamedPipes::eBTver0);
    if (n < 0 || n > 16384) std::abort();
    if (n > 0) CheckFramedIn(input.substr(0, fits), buf.data(), static_cast<size_t>(n));
  }
  if (!reader.AtEof()) std::abort();  // end of file must end the reads
  close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the rest is cut and how much room the reader has.
  const size_t step = 1 + data[0] % 64;
  const size_t cap = data[1] % 2 == 0 ? 16384 : 1 + data[1];
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  FeedDecoder(input, step, cap);
  FeedDecoder(input, input.size() + 1, cap);
  FeedPipe(input);
  return 0;
}

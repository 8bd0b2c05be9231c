// Response headers, lengths and chunks from the update server: responses are read one after
// another from the input, delivered in pieces whose size the first byte chooses, until one
// fails. The body a consumer gets can never be more than the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "units/http/http_client.h"

#include "../bytes_channel.h"

namespace {

using Bytes = fuzzing::BytesChannel;

struct Count {
  size_t body = 0;
};

unsigned char Consume(HTTP::Worker* w) {
  if (w->iSize == 0) return 0;
  Count* c = static_cast<Count*>(w->pvSelf);
  char buf[4096];
  long left = w->iSize;
  while (left > 0) {
    const long got = HTTP::ReadSome(w->poChannel, buf, left < 4096 ? static_cast<size_t>(left) : 4096);
    if (got <= 0) return 255;
    c->body += static_cast<size_t>(got);
    left -= got;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes ch(data + 1, size - 1, data[0] % 7 + 1);
  Count count;
  for (int i = 0; i < 16; ++i) {
    HTTP::Worker w;
    w.ppProcessor = Consume;
    w.pvSelf = &count;
    std::vector<std::string> lines;
    if (!HTTP::Recv(&ch, &w, lines)) break;
    if (w.iCode < 100 || w.iCode > 999) std::abort();
  }
  if (count.body > size) std::abort();
  // The header parser on its own, line by line.
  HTTP::ResponseHead head;
  std::string line;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') {
      if (head.Line(line) != HTTP::ResponseHead::eMore) break;
      line.clear();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  return 0;
}

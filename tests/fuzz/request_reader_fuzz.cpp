// Fuzzes qoro-server's request reading: raw bytes, as a client could send
// them, fed to the reader with the server's limits, in pieces of the sizes
// the first input byte picks (so that every split point of a header, a
// chunk-size line or a trailer is tried), with pipelined requests read one
// after another as the server reads them. Nothing may raise or crash; a
// request read whole keeps its body within the limit, and a refusal carries
// one of the statuses the server answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "request_reader.h"

namespace {

// Small limits reach every limit path quickly; the grammar is the same.
qoro::TRequestLimits FuzzLimits() {
  qoro::TRequestLimits limits;
  limits.HeaderLimit = 4096;
  limits.BodyLimit = 8192;
  limits.ChunkLineLimit = 256;
  limits.TrailerLimit = 512;
  return limits;
}

bool IsServerRefusal(int status) {
  return status == 400 || status == 413 || status == 414 || status == 431 || status == 501;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const qoro::TRequestLimits limits = FuzzLimits();

  std::string buffered;  // what the server holds, not yet used
  std::size_t offset = 0;
  auto reader = std::make_unique<qoro::TRequestReader>(limits);
  while (true) {
    const std::size_t used = reader->Read(buffered);
    if (used > buffered.size())
      __builtin_trap();
    buffered.erase(0, used);
    const auto state = reader->State();
    if (state == qoro::TRequestReader::TState::Failed) {
      if (!IsServerRefusal(reader->FailureStatus()))
        __builtin_trap();
      break;
    }
    if (state == qoro::TRequestReader::TState::Complete) {
      const qoro::TBeastRequest request = reader->TakeRequest();
      if (request.Body.size() > limits.BodyLimit)
        __builtin_trap();
      reader = std::make_unique<qoro::TRequestReader>(limits);
      continue;
    }
    // The header block waits whole in the buffer, but never up to its limit.
    if (state == qoro::TRequestReader::TState::Header && buffered.size() >= limits.HeaderLimit)
      __builtin_trap();
    if (used > 0 && !buffered.empty())
      continue;  // the header was taken: what follows it is the body's
    if (offset >= input.size())
      break;
    const std::size_t take = std::min(piece, input.size() - offset);
    buffered.append(input.data() + offset, take);
    offset += take;
  }
  return 0;
}

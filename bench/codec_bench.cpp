// Codec and frame-reader throughput (Google Benchmark).
#include <benchmark/benchmark.h>

#include <vector>

#include "frame_codec.h"
#include "frame_reader.h"

namespace {

void BM_EncodeRequest(benchmark::State& state) {
  std::uint8_t out[norbeck::kSendBufferSize];
  const std::uint8_t data[] = {0x01, 0x1A, 0x00};
  // DoNotOptimize keeps each returned length alive, so the compiler cannot drop the encode call as
  // unused.
  for (auto _ : state) benchmark::DoNotOptimize(norbeck::encode_frame(0x03, 0x09, data, 3, out));
}
BENCHMARK(BM_EncodeRequest);

void BM_ReaderStream(benchmark::State& state) {
  std::vector<std::uint8_t> stream;
  std::uint8_t out[norbeck::kSendBufferSize];
  // The 100 frames are encoded back to back once, before timing starts, so only decoding is
  // measured.
  for (int i = 0; i < 100; ++i) {
    const std::uint8_t d[] = {static_cast<std::uint8_t>(i), 0xF1, 0x7F};
    const std::size_t n = norbeck::encode_frame(0x02, 0x13, d, 3, out);
    stream.insert(stream.end(), out, out + n);
  }
  norbeck::FrameReader reader;
  for (auto _ : state) {
    int frames = 0;
    // Bytes go in one at a time, and the count is of feed calls that report kFrameOk; the one
    // reader keeps its state from iteration to iteration.
    for (std::uint8_t b : stream) frames += reader.feed(b) == norbeck::kFrameOk;
    benchmark::DoNotOptimize(frames);
  }
  // Throughput is the whole stream's size per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReaderStream);

}  // namespace

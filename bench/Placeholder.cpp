/*
 * Times base64 encoding of a 1 MiB buffer, filled once before the loop, and reports input bytes
 * per second.
 */
#include "PelorinCore/Base64.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_Base64Encode1MiB(benchmark::State& state) {
    const std::vector<uint8_t> bytes(1 << 20, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(pelorin::base64::encode(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Base64Encode1MiB);

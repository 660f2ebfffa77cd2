// Throughput of the pixel interleaving kernel for every picture and mask
// format, against memcpy of the same output size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "convert/qiv_format.h"

namespace {

constexpr std::size_t kPixels = 1u << 14;  // a 64 KiB output block, as the writer uses

// Each format number is also its bytes per pixel, but the sources get four bytes a pixel whatever
// the format, so every combination stays within its buffer. Each iteration starts at pixel 0 and
// reuses the same small buffers, which shows the kernel's speed on warm data.
void BM_Interleave(benchmark::State& state) {
    const int pictureFormat = static_cast<int>(state.range(0));
    const int maskFormat = static_cast<int>(state.range(1));
    std::vector<std::uint8_t> picture(kPixels * 4, 7), mask(kPixels * 4, 9), out(kPixels * 4);
    for (auto _ : state) {
        interleavePixels(out.data(), picture.data(), pictureFormat, maskFormat ? mask.data() : nullptr, maskFormat,
                         0, kPixels);
        // Nothing reads `out`, so without these two calls the compiler could drop the writes being
        // timed.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Only output bytes count, 16384 * 4 = 65536 an iteration, so that the rate compares directly
    // with memcpy whatever the source formats.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels * 4));
    state.SetLabel("picture " + std::to_string(pictureFormat) + (maskFormat ? ", mask " + std::to_string(maskFormat) : ", no mask"));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> in(kPixels * 4, 7), out(kPixels * 4);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels * 4));
}

// As the writer works on a large picture: the sources stream from memory
// (a 4096 x 4096 picture, far beyond the caches) into one 64 KiB block.
constexpr std::size_t kBigPixels = 4096u * 4096u;

void BM_InterleaveStreaming(benchmark::State& state) {
    const int pictureFormat = static_cast<int>(state.range(0));
    const int maskFormat = static_cast<int>(state.range(1));
    std::vector<std::uint8_t> picture(kBigPixels * static_cast<std::size_t>(pictureFormat), 7);
    // Without a mask one byte is enough, as the kernel is then given a null pointer.
    std::vector<std::uint8_t> mask(maskFormat ? kBigPixels * static_cast<std::size_t>(maskFormat) : 1, 9);
    std::vector<std::uint8_t> out(kPixels * 4);
    std::size_t first = 0;
    for (auto _ : state) {
        interleavePixels(out.data(), picture.data(), pictureFormat, maskFormat ? mask.data() : nullptr, maskFormat,
                         first, kPixels);
        // The picture holds exactly 16777216 / 16384 = 1024 blocks, so `first` returns to 0 after
        // the last one and no block runs past the end. Changing either constant must keep the
        // division exact.
        first = (first + kPixels) % kBigPixels;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels * 4));
}

void BM_MemcpyStreaming(benchmark::State& state) {
    std::vector<std::uint8_t> in(kBigPixels * 4, 7), out(kPixels * 4);
    std::size_t first = 0;
    for (auto _ : state) {
        // `first` counts pixels, hence the factor of 4 to reach bytes.
        std::memcpy(out.data(), in.data() + first * 4, out.size());
        first = (first + kPixels) % kBigPixels;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPixels * 4));
}

}  // namespace

BENCHMARK(BM_MemcpyStreaming);
// Three picture formats by four mask formats give twelve runs; mask format 0 means no mask.
BENCHMARK(BM_InterleaveStreaming)->ArgsProduct({{1, 3, 4}, {0, 1, 3, 4}});
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Interleave)->ArgsProduct({{1, 3, 4}, {0, 1, 3, 4}});
BENCHMARK_MAIN();

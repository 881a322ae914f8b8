// Cost of the engine per reply, to set beside the line's own time (a 9-byte reply takes
// 9.4 ms on the wire at 9600 baud).

#include "Crc16.h"
#include "Interpretation.h"
#include "ReplyAssembly.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace movara;

// The benchmarks below pass this as 9 bytes, or as three chunks of 3, with the lengths written
// out, so those must follow if its size changes. ReplyAssembly has to accept it, or both skip with
// an error.
constexpr std::array<std::uint8_t, 9> kReadDataReply{0x01, 0x03, 0x04, 0x00, 0xEB, 0x02, 0x30, 0x8B, 0x73};

void Crc16Bytes(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    // A fixed pattern cut to 8 bits, the same in every run: byte 0 is 1, byte 1 is 38, and byte 7
    // is 260 - 256 = 4.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (auto _ : state) {
        // Letting the pointer escape keeps the compiler from computing the checksum once outside
        // the loop; the second call keeps the result from being discarded.
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(Crc16(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Crc16Bytes)->Arg(8)->Arg(19)->Arg(255);

// What the receive handler does with each chunk: accept, classify, decode.
void Examine(ReplyAssembly& assembly, const std::uint8_t* chunk, std::uint16_t length)
{
    const bool valid = assembly.AcceptChunk(chunk, length);
    const ReplyKind kind = Classify(assembly.Frame().data(), assembly.Length(), valid, 1);
    benchmark::DoNotOptimize(kind);
    // Only a chunk that completes the picture of a read reply is decoded; for any other kind the
    // cost is accepting and classifying alone.
    if (kind == rkReadReply) {
        auto decoded = DecodeReadReply(assembly.Frame().data(), assembly.Length(), cmReadData);
        benchmark::DoNotOptimize(decoded);
    }
}

void ReplyInOneChunk(benchmark::State& state)
{
    // One assembly serves all iterations, so each reply also depends on the one before it having
    // left the assembly ready for a new frame.
    ReplyAssembly assembly;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kReadDataReply.data());
        Examine(assembly, kReadDataReply.data(), 9);
    }
    // Checked once after the loop, so that the check adds nothing to the measured time.
    if (!assembly.Valid())
        state.SkipWithError("reply not accepted");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ReplyInOneChunk);

void ReplyInThreeChunks(benchmark::State& state)
{
    ReplyAssembly assembly;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kReadDataReply.data());
        Examine(assembly, kReadDataReply.data(), 3);
        Examine(assembly, kReadDataReply.data() + 3, 3);
        Examine(assembly, kReadDataReply.data() + 6, 3);
    }
    // Besides being valid, the last reply must leave no gathered bytes behind, which would run
    // into the next one.
    if (!assembly.Valid() || assembly.Gathered() != 0)
        state.SkipWithError("reply not reassembled");
    // An item is a whole reply, not a chunk, so the rate compares directly with the one-chunk
    // benchmark.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ReplyInThreeChunks);

} // namespace

BENCHMARK_MAIN();

// Cost of one APOProcess call at 48 kHz stereo for periods of 480 frames:
// the pass-through path against the 256-frame block loop (no effects yet).
#include <benchmark/benchmark.h>

#include <vector>

#include "KivApoClasses.h"

namespace {

class Apo {
public:
    explicit Apo(bool blockLoop) : m_apo(new KivApoEfx()) {
        m_apo->AddRef();
        m_apo->SetStream(2, 2, 480, 480);
        if (blockLoop) m_apo->ConfigureStreamBuffers();
    }
    ~Apo() { m_apo->Release(); }
    KivApoEfx* operator->() { return m_apo; }

private:
    KivApoEfx* m_apo;
};

void ApoProcess(benchmark::State& state, bool blockLoop, bool inPlace) {
    Apo apo(blockLoop);
    std::vector<float> input(960), output(960);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(input.data()), 480, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {inPlace ? &in : &out};
    for (auto _ : state) {
        in.u32ValidFrameCount = 480;
        in.u32BufferFlags = BUFFER_VALID;
        apo->APOProcess(1, ins, 1, outs);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 480);  // frames; a call carries 10 ms of audio
}

BENCHMARK_CAPTURE(ApoProcess, pass_through, false, false);
BENCHMARK_CAPTURE(ApoProcess, block_loop, true, false);
BENCHMARK_CAPTURE(ApoProcess, block_loop_in_place, true, true);

}  // namespace

BENCHMARK_MAIN();

// Cost of APOProcess at 48 kHz stereo for engine periods of 480 frames: the
// 256-frame block loop (no effects yet) next to the object's pass-through
// path, both per 256 frames of audio and as a share of those frames' real
// time (5.33 ms).
#include <vector>

#include "KivApoClasses.h"
#include "kiv/bench/Comparison.h"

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
    // Time per 256-frame block (a call carries 480 frames), and that time
    // over the block's 256 / 48000 s: rates over the run's time, inverted.
    const double calls = static_cast<double>(state.iterations());
    state.counters["block_us"] =
        benchmark::Counter(calls * 480.0 / 256.0 * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_share"] =
        benchmark::Counter(calls * 480.0 / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv)
{
    KivBench::Register("apo/480-frame-periods", "ours", ApoProcess, true, false);
    KivBench::Register("apo/480-frame-periods", "pass-through", ApoProcess, false, false);
    KivBench::Register("apo/480-frame-periods-in-place", "ours", ApoProcess, true, true);
    KivBench::Register("apo/480-frame-periods-in-place", "pass-through", ApoProcess, false, true);
    return KivBench::Main(argc, argv);
}

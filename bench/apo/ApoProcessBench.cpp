// Costs of APOProcess at 48 kHz stereo for engine periods of 480 frames: the
// 256-frame block loop (no effects) and the object's pass-through path, each
// per period and as a share of the period's real time (10 ms), on fresh
// music-like input, the output checked to be finite. They are costs, not a
// comparison: both paths are ours.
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
    KivBench::Signal signal(2, 48000.0);
    std::vector<float> input(960), output(960);
    APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(input.data()), 480, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {inPlace ? &in : &out};
    KivBench::FiniteWatch finite;
    for (auto _ : state) {
        signal.NextInterleaved(input.data(), 480);
        in.u32ValidFrameCount = 480;
        in.u32BufferFlags = BUFFER_VALID;
        apo->APOProcess(1, ins, 1, outs);
        finite.Add(inPlace ? input.data() : output.data(), 960);
        benchmark::ClobberMemory();
    }
    if (!finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * 480);  // frames; a call carries 10 ms of audio
    KivBench::SetAudioPerIteration(state, 480.0 / 48000.0);
}

}  // namespace

int main(int argc, char** argv)
{
    KivBench::Register("apo/480-frame-periods-block-loop", "cost", ApoProcess, true, false);
    KivBench::Register("apo/480-frame-periods-pass-through", "cost", ApoProcess, false, false);
    KivBench::Register("apo/480-frame-periods-in-place-block-loop", "cost", ApoProcess, true, true);
    KivBench::Register("apo/480-frame-periods-in-place-pass-through", "cost", ApoProcess, false, true);
    return KivBench::Main(argc, argv);
}

// Writes the built-in filter sets (SPAC containers: an RCHN chunk of ear
// filters at 48000 Hz and an RPAN chunk of speaker positions and codes) into
// a folder: virtualiser-set-01.spac .. virtualiser-set-12.spac and
// stereo-widener-set-0.spac, stereo-widener-set-1.spac.
//
// The ear filters come from a spherical head: for each ear the path delay
// around the head (Woodworth) as a fractional delay, a one-pole one-zero
// head-shadow shelf whose high-frequency gain follows the angle between the
// speaker and the ear, and one back-wall reflection through the same model.
// All filters carry a bulk delay of 40 samples (0.8333 ms, the sets' stated
// latency). The output depends on nothing but this file: the same bytes on
// every run.
//
// Levels: on pink noise (independent in every channel) the rendering keeps
// the power of the stereo downmix it cross-fades with. Each speaker's pair
// of ear filters is scaled to a share of that power (front pair 0.9 each,
// centre 0.3, low-frequency channel 0.1, surrounds 0.15, rear and side
// pairs 0.06), so that 2, 6 and 8 input channels all come within a fraction
// of a dB of the downmix (2, 2.5 and 2.4 for unit inputs); sets with the
// stereo path are scaled as a whole so that a stereo input keeps its power
// through the path's upmix. The reverberator sends stay as they are (the
// room adds about 1 % of the power).
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr double kSpeedOfSound = 343.0;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kTaps = 1024;
constexpr double kBulkDelay = 40.0;
constexpr int kSincHalfWidth = 16;
constexpr float kLatencyMs = 0.8333333f;
constexpr uint32_t kLfeCode = 0x02000001;

struct Speaker {
    float x, y, z;
    uint32_t code;
};

// Ten-channel layout: centre, fronts at 30 degrees, surrounds at 120, rear
// surrounds at 150, sides at 90, low-frequency channel.
const std::vector<Speaker> kTenChannels = {
    {0.0f, 0.0f, -1.0f, 1},     {-0.5f, 0.0f, -0.866f, 2}, {0.5f, 0.0f, -0.866f, 3},
    {-0.866f, 0.0f, 0.5f, 4},   {0.866f, 0.0f, 0.5f, 5},   {-0.5f, 0.0f, 0.866f, 7},
    {0.5f, 0.0f, 0.866f, 8},    {-1.0f, 0.0f, 0.0f, 9},    {1.0f, 0.0f, 0.0f, 10},
    {0.0f, 0.0f, 0.0f, kLfeCode},
};

std::vector<Speaker> ThreeChannels(float x, float z) {
    return {{0.0f, 0.0f, -1.0f, 1}, {-x, 0.0f, z, 2}, {x, 0.0f, z, 3}};
}

// Room character of a set.
struct Profile {
    double headRadius;      // m
    double reflectionMs;    // extra path of the back-wall reflection
    double reflectionGain;
    float sendScale;        // reverberator send gains relative to set 1
};

// Reverberator parameters at section offsets +20..+75.
struct Room {
    float lowGainDb = -12.6f, lowShelfHz = 50.0f, broadbandGainDb = -6.6f, highShelfHz = 12375.0f,
          highGainDb = -9.5f, rt60Low = 481.0f, lowCrossover = 250.0f, rt60Mid = 349.7f, highCrossover = 1250.0f,
          rt60High = 229.9f;
    uint32_t lines = 4;
    float preDelayMs = 18.75f, delayScale = 0.44f, sideHighPassHz = 400.0f;
};

struct SectionSpec {
    uint32_t taps;
    std::vector<Speaker> speakers;
    Profile profile;
    bool reverb;
    bool upmix;  // upmix weights x = 0.3, a = 0.7
};

class Writer {
public:
    void U32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        Put(b, 4);
    }
    void F32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        U32(bits);
    }
    void Tag(const char* t) { Put(t, 4); }
    void Bytes(const std::vector<uint8_t>& b) { Put(b.data(), b.size()); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    void Put(const void* p, size_t n) {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + n);
        std::memcpy(m_bytes.data() + at, p, n);
    }
    std::vector<uint8_t> m_bytes;
};

// Fractional delay by a Hann-windowed sinc, added into h.
void AddDelayedImpulse(std::vector<double>& h, double delay, double gain) {
    const int centre = static_cast<int>(std::floor(delay));
    for (int n = centre - kSincHalfWidth + 1; n <= centre + kSincHalfWidth; ++n) {
        if (n < 0 || n >= static_cast<int>(h.size())) continue;
        const double t = n - delay;
        const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
        const double window = 0.5 + 0.5 * std::cos(kPi * t / kSincHalfWidth);
        h[n] += gain * sinc * window;
    }
}

// One-pole one-zero head-shadow shelf (bilinear transform of
// (1 + alpha s / 2w0) / (1 + s / 2w0), w0 = c / a), in place.
void HeadShadow(std::vector<double>& h, double alpha, double radius) {
    const double w0 = kSpeedOfSound / radius, k = 2.0 * kRate;
    const double a0 = 2.0 * w0 + k, a1 = (2.0 * w0 - k) / a0;
    const double b0 = (2.0 * w0 + alpha * k) / a0, b1 = (2.0 * w0 - alpha * k) / a0;
    double x1 = 0.0, y1 = 0.0;
    for (double& v : h) {
        const double y = b0 * v + b1 * x1 - a1 * y1;
        x1 = v;
        y1 = y;
        v = y;
    }
}

// The response of one ear (side -1 left, +1 right) to a plane wave from the
// horizontal direction (x, z), added into h.
void AddEar(std::vector<double>& h, double x, double z, double side, double extraDelay, double gain,
            double radius) {
    const double norm = std::sqrt(x * x + z * z);
    const double cosPsi = side * x / norm;  // angle between the source and the ear axis
    const double psi = std::acos(std::fmax(-1.0, std::fmin(1.0, cosPsi)));
    const double tau = psi < kPi / 2 ? -radius / kSpeedOfSound * cosPsi : radius / kSpeedOfSound * (psi - kPi / 2);
    const double alpha = (1.0 + 0.1 / 2) + (1.0 - 0.1 / 2) * std::cos(psi / (150.0 / 180.0 * kPi) * kPi);
    std::vector<double> path(h.size(), 0.0);
    AddDelayedImpulse(path, kBulkDelay + extraDelay + tau * kRate, gain);
    HeadShadow(path, alpha, radius);
    for (size_t n = 0; n < h.size(); ++n) h[n] += path[n];
}

std::vector<double> EarFilter(const Speaker& s, double side, uint32_t taps, const Profile& p) {
    std::vector<double> h(taps, 0.0);
    if (s.code == kLfeCode) {
        AddDelayedImpulse(h, kBulkDelay, 0.5);
    } else {
        AddEar(h, s.x, s.z, side, 0.0, 1.0, p.headRadius);
        // Back-wall reflection: the mirrored direction, later and weaker.
        AddEar(h, s.x, -s.z, side, p.reflectionMs * 1e-3 * kRate, p.reflectionGain, p.headRadius);
    }
    // Fade out the last eighth so that the truncation is smooth.
    const uint32_t fade = taps / 8;
    for (uint32_t i = 0; i < fade; ++i) h[taps - fade + i] *= 0.5 + 0.5 * std::cos(kPi * (i + 1) / fade);
    return h;
}

// Levels ------------------------------------------------------------------

constexpr size_t kSpectrumSize = 8192;
using Spectrum = std::vector<std::complex<double>>;

// Radix-2 transform of h, zero-padded to kSpectrumSize.
Spectrum Transform(const std::vector<double>& h) {
    Spectrum x(kSpectrumSize);
    for (size_t i = 0; i < h.size() && i < kSpectrumSize; ++i) x[i] = h[i];
    for (size_t i = 1, j = 0; i < kSpectrumSize; ++i) {
        size_t bit = kSpectrumSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= kSpectrumSize; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * kPi / static_cast<double>(len));
        for (size_t i = 0; i < kSpectrumSize; i += len) {
            std::complex<double> w = 1.0;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
                w *= step;
            }
        }
    }
    return x;
}

// Power gain of a response for pink noise (1/f from the first bin, 5.9 Hz,
// to Nyquist: pink noise carries a quarter of its power below 20 Hz).
double PinkPower(const std::function<std::complex<double>(size_t)>& response) {
    double weighted = 0.0, total = 0.0;
    for (size_t k = 1; k <= kSpectrumSize / 2; ++k) {
        const double f = kRate * static_cast<double>(k) / kSpectrumSize;
        weighted += std::norm(response(k)) / f;
        total += 1.0 / f;
    }
    return weighted / total;
}

// Share of the downmix power a speaker's two ear filters carry.
double PowerShare(uint32_t code) {
    switch (code) {
        case 1: return 0.3;
        case 2: case 3: return 0.9;
        case 4: case 5: return 0.15;
        case kLfeCode: return 0.1;
        default: return 0.06;
    }
}

// The ear filters of every speaker, [speaker][ear], scaled to their levels.
std::vector<std::vector<std::vector<double>>> LevelledFilters(const SectionSpec& spec) {
    std::vector<std::vector<std::vector<double>>> filters;
    std::vector<std::vector<Spectrum>> spectra;
    for (const Speaker& s : spec.speakers) {
        filters.push_back({EarFilter(s, -1.0, spec.taps, spec.profile), EarFilter(s, 1.0, spec.taps, spec.profile)});
        spectra.push_back({Transform(filters.back()[0]), Transform(filters.back()[1])});
    }
    std::vector<double> gains(spec.speakers.size());
    for (size_t i = 0; i < spec.speakers.size(); ++i) {
        const double pair = PinkPower([&](size_t k) { return spectra[i][0][k]; }) +
                            PinkPower([&](size_t k) { return spectra[i][1][k]; });
        gains[i] = std::sqrt((spec.upmix ? 1.0 : PowerShare(spec.speakers[i].code)) / pair);
    }
    if (spec.upmix) {
        // The stereo path feeds centre x/2 (L + R), left (1 + a)/2 L - (1 - a)/2 R
        // and right the mirror; L and R uncorrelated, their total power 2 is kept.
        const double centre = 0.3 / 2, own = (1.0 + 0.7) / 2, other = -(1.0 - 0.7) / 2;
        double power = 0.0;
        for (int ear = 0; ear < 2; ++ear) {
            for (const auto& weights : {std::vector<double>{centre, own, other}, std::vector<double>{centre, other, own}}) {
                power += PinkPower([&](size_t k) {
                    std::complex<double> sum = 0.0;
                    for (size_t i = 0; i < 3; ++i) sum += weights[i] * gains[i] * spectra[i][ear][k];
                    return sum;
                });
            }
        }
        for (double& g : gains) g *= std::sqrt(2.0 / power);
    }
    for (size_t i = 0; i < filters.size(); ++i)
        for (auto& ear : filters[i])
            for (double& v : ear) v *= gains[i];
    return filters;
}

// Send gains: centre to both ears, a side's speakers to their own ear.
void SendGains(const Speaker& s, float scale, float* left, float* right) {
    if (s.code == kLfeCode) {
        *left = *right = 0.0f;
    } else if (s.x == 0.0f) {
        *left = *right = 0.2239f * scale;
    } else {
        *left = s.x < 0.0f ? 0.3162f * scale : 0.0f;
        *right = s.x > 0.0f ? 0.3162f * scale : 0.0f;
    }
}

std::vector<uint8_t> Section(const SectionSpec& spec) {
    const uint32_t c = static_cast<uint32_t>(spec.speakers.size());
    Writer w;
    w.U32(96 + 8 * c * (spec.taps + 2));
    w.U32(spec.taps);
    w.U32(c);
    w.F32(kLatencyMs);
    w.U32(spec.reverb ? 1 : 0);
    const Room room;
    for (float v : {room.lowGainDb, room.lowShelfHz, room.broadbandGainDb, room.highShelfHz, room.highGainDb,
                    room.rt60Low, room.lowCrossover, room.rt60Mid, room.highCrossover, room.rt60High})
        w.F32(v);
    w.U32(room.lines);
    for (float v : {room.preDelayMs, room.delayScale, room.sideHighPassHz}) w.F32(v);
    w.F32(0.0f);  // +76
    w.F32(spec.upmix ? 0.3f : 0.0f);
    w.F32(spec.upmix ? 0.7f : 0.0f);
    w.U32(spec.upmix ? 1 : 0);
    w.F32(0.0f);  // +92
    for (const auto& speaker : LevelledFilters(spec))
        for (const auto& ear : speaker)
            for (double v : ear) {
                const float tap = static_cast<float>(v);
                w.F32(std::fabs(tap) < 1e-30f ? 0.0f : tap);
            }
    for (int block = 0; block < 2; ++block) {
        for (const Speaker& s : spec.speakers) {
            float l, r;
            SendGains(s, spec.profile.sendScale, &l, &r);
            w.F32(l);
            w.F32(r);
        }
    }
    return w.bytes();
}

std::vector<uint8_t> FilterSet(const std::vector<SectionSpec>& sections, uint32_t flags) {
    Writer rchn;
    std::vector<std::vector<uint8_t>> bodies;
    uint32_t size = 24;
    for (const SectionSpec& s : sections) {
        bodies.push_back(Section(s));
        size += static_cast<uint32_t>(bodies.back().size());
    }
    const std::vector<Speaker>& speakers = sections.front().speakers;
    const uint32_t c = static_cast<uint32_t>(speakers.size());
    rchn.U32(size);
    rchn.Tag("RCHN");
    rchn.U32(2);
    rchn.U32(48000);
    rchn.U32(c);
    rchn.U32(flags);
    for (const auto& b : bodies) rchn.Bytes(b);

    Writer rpan;
    const bool lfe = speakers.back().code == kLfeCode;
    rpan.U32(24 + 16 * c);
    rpan.Tag("RPAN");
    rpan.U32(lfe ? c - 1 : c);
    rpan.U32(0);
    rpan.U32(lfe ? 1 : 0);
    rpan.U32(0);
    for (const Speaker& s : speakers) {
        rpan.F32(s.x);
        rpan.F32(s.y);
        rpan.F32(s.z);
    }
    for (const Speaker& s : speakers) rpan.U32(s.code);

    Writer spac;
    spac.U32(12 + static_cast<uint32_t>(rchn.bytes().size() + rpan.bytes().size()));
    spac.Tag("SPAC");
    spac.U32(2);
    spac.Bytes(rchn.bytes());
    spac.Bytes(rpan.bytes());
    return spac.bytes();
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // Sets 1..12 in their order. Set 8 shares set 2's ear filters.
    const Profile entertainment{0.0875, 3.0, 0.30f, 1.0f};
    const Profile gaming{0.0850, 1.5, 0.15f, 0.8f};
    const Profile profiles[12] = {
        entertainment,                     // 1 Entertainment
        gaming,                            // 2 Gaming
        {0.0875, 5.0, 0.40, 1.2f},         // 3 Sports
        entertainment,                     // 4 Front
        entertainment,                     // 5 Wide
        {0.0900, 2.5, 0.25, 1.0f},         // 6 Entertainment 2022
        {0.0850, 1.0, 0.10, 0.7f},         // 7 Gaming Neutral
        {gaming.headRadius, gaming.reflectionMs, gaming.reflectionGain, 1.0f},  // 8 Gaming Balanced
        {0.0850, 4.0, 0.35, 1.1f},         // 9 Gaming Spacious
        {0.0850, 6.0, 0.40, 1.2f},         // 10 Gaming Spacious 2
        {0.0900, 3.5, 0.30, 1.0f},         // 11 Movie Balanced
        {0.0900, 7.0, 0.45, 1.3f},         // 12 Movie Spacious
    };
    const std::vector<Speaker> front = ThreeChannels(0.5f, -0.866f), wide = ThreeChannels(0.866f, -0.5f);
    bool ok = true;
    for (int set = 1; set <= 12; ++set) {
        const bool stereo = set == 4 || set == 5;
        SectionSpec spec{kTaps, stereo ? (set == 4 ? front : wide) : kTenChannels, profiles[set - 1], set != 6, stereo};
        char name[64];
        std::snprintf(name, sizeof(name), "/virtualiser-set-%02d.spac", set);
        ok = ok && Write(folder + name, FilterSet({spec}, 2));
    }
    // Stereo widener: both sections, speakers C, L, R.
    const std::vector<Speaker> side = ThreeChannels(1.0f, 0.0f);
    ok = ok && Write(folder + "/stereo-widener-set-0.spac",
                     FilterSet({{kTaps, front, entertainment, true, true}, {kTaps, wide, entertainment, true, true}}, 3));
    ok = ok && Write(folder + "/stereo-widener-set-1.spac",
                     FilterSet({{kTaps, front, entertainment, true, true}, {128, side, entertainment, true, true}}, 3));
    if (!ok) {
        std::fprintf(stderr, "cannot write the filter sets into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}

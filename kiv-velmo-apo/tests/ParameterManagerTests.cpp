#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ApoParameterManager.h"
#include "ParameterTestSupport.h"
#include "kiv/platform/Guid.h"

namespace {
namespace ParameterManagerTests {

constexpr GUID kNil{};
constexpr GUID kMovie = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A");
constexpr GUID kMusic = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000B");
constexpr GUID kSdkA = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455556666");
constexpr GUID kSdkB = Kiv::Platform::MakeGuid("5D5D5D5D-1111-4222-8333-444455557777");
constexpr GUID kEndpoint = Kiv::Platform::MakeGuid("7A7A7A7A-0000-4000-8000-000000000001");
constexpr GUID kProduct = Kiv::Platform::MakeGuid("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1");
constexpr std::uint8_t kRefused = 0xFF;  // first byte of an image the parameter group refuses

SdkInstanceDescriptor Instance(const GUID& sdk, std::int32_t version, std::int32_t index = 0) {
    SdkInstanceDescriptor d;
    d.sdkUuid = sdk;
    d.uncompiledParameterVersion = version;
    d.sdkIndex = index;
    d.systemConfiguration = {{48000, 256, 2}, {48000, 256, 2}};
    return d;
}
const SdkInstanceDescriptor kA = Instance(kSdkA, 1);
const SdkInstanceDescriptor kB = Instance(kSdkB, 3);

// A compiler set whose "compiled" image is 'C' followed by the uncompiled
// bytes; like the real one it refuses an image larger than the target and then
// knows the larger size.
class ScriptedCompilerSet final : public IKivSdkCompilerSet {
public:
    // `refusedDefaults`: an instance whose defaults do not compile (for its format).
    explicit ScriptedCompilerSet(int& compiles, std::optional<SdkInstanceDescriptor> refusedDefaults = std::nullopt)
        : m_compiles(compiles), m_refusedDefaults(refusedDefaults) {
        m_chain = {{kA, kA}, {kB, kB}};
    }
    const std::vector<SdkChainEntry>& GetSdkInstanceDescriptors() override { return m_chain; }
    void Release() override {}
    void ReleaseScanState() override {}
    void GetDefaultParameters(const SdkInstanceDescriptor& d, std::vector<std::uint8_t>& out) override {
        const bool refused = m_refusedDefaults && m_refusedDefaults->sdkUuid == d.sdkUuid;
        out = {refused ? kRefused : std::uint8_t{0xD0}, static_cast<std::uint8_t>(d.uncompiledParameterVersion)};
    }
    bool CompileParametersForSdkInstance(const SdkInstanceDescriptor&, const SystemConfigurationImage&,
                                         std::vector<std::uint8_t> uncompiled, CompiledParameterEntry& target) override {
        ++m_compiles;
        if (uncompiled.empty() || uncompiled[0] == kRefused) return false;
        uncompiled.insert(uncompiled.begin(), 'C');
        if (uncompiled.size() > target.bytes.size()) {
            m_max = std::max<std::uint64_t>(m_max, uncompiled.size());
            return false;
        }
        std::copy(uncompiled.begin(), uncompiled.end(), target.bytes.begin());
        target.stale = false;
        return true;
    }
    std::uint64_t GetMaxCompiledParametersSize() override { return m_max; }
    bool HasCompiler(const SdkInstanceDescriptor&) override { return true; }

private:
    int& m_compiles;
    std::optional<SdkInstanceDescriptor> m_refusedDefaults;
    std::vector<SdkChainEntry> m_chain;
    std::uint64_t m_max = 4;  // the largest default image
};

class ParameterManager : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.Initialise(std::make_unique<ScriptedCompilerSet>(compiles)));
        compiles = 0;
    }

    // The bytes the reader gets for a mode and instance, with the result code.
    std::pair<std::uint32_t, std::vector<std::uint8_t>> Get(const GUID& mode, const SdkInstanceDescriptor& d,
                                                            ParameterReader reader = ParameterReader::RealTime) {
        CompiledParameterEntry target;
        std::optional<std::uint64_t> lastSeen;
        const std::uint32_t code = manager.GetCompiledParametersForSdkInstance(reader, mode, d, target, lastSeen,
                                                                               false, false);
        // Only the image: the buffer behind it is the set's common size.
        if (!target.bytes.empty()) target.bytes.resize(2 + target.bytes[1]);
        return {code, target.bytes};
    }
    std::optional<std::uint64_t> Generation() {
        CompiledParameterEntry target;
        std::optional<std::uint64_t> lastSeen;
        manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, kNil, kA, target, lastSeen, true, false);
        return lastSeen;
    }

    using Bytes = std::vector<std::uint8_t>;
    // Images whose second byte is their remaining length, so Get can cut them out.
    // Sized first, then filled: GCC 12 at -O2 takes a vector grown by insert for
    // an overflow (-Wstringop-overflow).
    static Bytes Image(std::uint8_t tag, std::uint8_t extra = 0) {
        Bytes b(2u + extra, tag);
        b[0] = static_cast<std::uint8_t>(1 + extra);
        return b;
    }
    static Bytes Compiled(const Bytes& image) {
        Bytes c(1 + image.size(), 'C');
        std::copy(image.begin(), image.end(), c.begin() + 1);
        return c;
    }

    int compiles = 0;
    ScriptedStorage storage;
    ApoParameterManager manager{KivApoClassInfo{kMusic, 0, 0}, kEndpoint, kProduct, &storage};
};

TEST_F(ParameterManager, CommitsAWholeSetOncePerSequenceNumber) {
    EXPECT_EQ(Get(kNil, kA).first, kParametersNoneCommitted);
    storage.Store(5, {{kNil, kA, Image(1)}, {kNil, kB, Image(2)}, {kMovie, kA, Image(3)},
                      {kMovie, Instance(kSdkB, 3, 1), Image(4)}});  // index 1: no instance of the chain
    ASSERT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(manager.GetCommittedGeneration(), 5u);
    EXPECT_EQ(compiles, 3);
    for (ParameterReader reader : {ParameterReader::RealTime, ParameterReader::Offload}) {
        EXPECT_EQ(Get(kMovie, kA, reader), std::make_pair(kParametersForContentMode, Compiled(Image(3))));
        EXPECT_EQ(Get(kMovie, kB, reader), std::make_pair(kParametersForCommonScope, Compiled(Image(2))));
        EXPECT_EQ(Get(kMusic, kA, reader), std::make_pair(kParametersForCommonScope, Compiled(Image(1))));
        EXPECT_EQ(Get(kMovie, Instance(kSdkB, 3, 1), reader).first, kParametersNotFound);
    }

    // Same sequence number: nothing compiled, nothing committed.
    ASSERT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(compiles, 3);

    // The last-seen generation: kept with update false, answered 4 once taken unless forced.
    CompiledParameterEntry target;
    std::optional<std::uint64_t> seen;
    auto get = [&](bool update, bool force) {
        return manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, kMovie, kA, target, seen, update,
                                                           force);
    };
    EXPECT_EQ(get(false, false), kParametersForContentMode);
    EXPECT_EQ(get(false, false), kParametersForContentMode);
    EXPECT_EQ(get(true, false), kParametersForContentMode);
    EXPECT_EQ(seen, 5u);
    EXPECT_EQ(get(true, false), kParametersUnchanged);
    EXPECT_EQ(get(true, true), kParametersForContentMode);
}

// The lookup without a copy: the set's own entry, the content mode's or the
// common scope's; none where nothing would be copied.
TEST_F(ParameterManager, FindsTheSetsOwnEntry) {
    const CompiledParameterEntry unset;
    auto find = [&](const GUID& mode, const SdkInstanceDescriptor& d, std::optional<std::uint64_t>& seen, bool update,
                    bool force) {
        const CompiledParameterEntry* found = &unset;
        const std::uint32_t code = manager.FindCompiledParametersForSdkInstance(ParameterReader::RealTime, mode, d,
                                                                                found, seen, update, force);
        EXPECT_NE(found, &unset);
        std::optional<Bytes> image;
        if (found != nullptr && found != &unset)
            image = Bytes(found->bytes.begin(), found->bytes.begin() + 2 + found->bytes[1]);
        return std::make_pair(code, image);
    };
    const std::optional<Bytes> nothing;
    std::optional<std::uint64_t> none;
    EXPECT_EQ(find(kMovie, kA, none, false, false), std::make_pair(kParametersNoneCommitted, nothing));

    storage.Store(5, {{kNil, kA, Image(1)}, {kNil, kB, Image(2)}, {kMovie, kA, Image(3)}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    const struct {
        GUID mode;
        SdkInstanceDescriptor instance;
        std::uint32_t code;
        std::optional<Bytes> image;
    } cases[] = {
        {kMovie, kA, kParametersForContentMode, Compiled(Image(3))},
        {kMovie, kB, kParametersForCommonScope, Compiled(Image(2))},
        {kMusic, kA, kParametersForCommonScope, Compiled(Image(1))},
        {kMovie, Instance(kSdkB, 3, 1), kParametersNotFound, nothing},
    };
    for (const auto& c : cases) {
        std::optional<std::uint64_t> seen;
        EXPECT_EQ(find(c.mode, c.instance, seen, false, false), std::make_pair(c.code, c.image));
        EXPECT_FALSE(seen.has_value());
    }

    // The generation seen: taken with update, unchanged then unless forced.
    std::optional<std::uint64_t> seen;
    EXPECT_EQ(find(kMovie, kA, seen, true, false).first, kParametersForContentMode);
    EXPECT_EQ(seen, 5u);
    EXPECT_EQ(find(kMovie, kA, seen, true, false), std::make_pair(kParametersUnchanged, nothing));
    EXPECT_EQ(find(kMovie, kA, seen, true, true),
              std::make_pair(kParametersForContentMode, std::optional<Bytes>(Compiled(Image(3)))));
}

TEST_F(ParameterManager, OneFailingContentModeRejectsThePass) {
    storage.Store(1, {{kNil, kA, Image(1)}, {kMovie, kA, Image(2)}});
    ASSERT_TRUE(manager.UpdateParameters(false));

    // The common scope (first in order) fails; the movie mode would compile.
    storage.Store(2, {{kNil, kA, {kRefused, 0}}, {kNil, kB, Image(3)}, {kMovie, kA, Image(4)}});
    compiles = 0;
    EXPECT_FALSE(manager.UpdateParameters(false));
    EXPECT_EQ(compiles, 2);  // the common scope's B is not tried, the movie mode is
    EXPECT_EQ(manager.GetCommittedGeneration(), 1u);
    EXPECT_EQ(Generation(), 1u);
    EXPECT_EQ(Get(kMovie, kA).second, Compiled(Image(2)));
    EXPECT_EQ(Get(kNil, kB).first, kParametersNotFound);

    // Nothing new in the store, but the set was never taken: compiled again.
    compiles = 0;
    EXPECT_FALSE(manager.UpdateParameters(false));
    EXPECT_EQ(compiles, 2);
    EXPECT_EQ(Generation(), 1u);

    storage.Store(3, {{kNil, kA, Image(5)}, {kNil, kB, Image(3)}, {kMovie, kA, Image(4)}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(Generation(), 3u);
    EXPECT_EQ(Get(kNil, kA).second, Compiled(Image(5)));
    EXPECT_EQ(Get(kNil, kB).second, Compiled(Image(3)));
    EXPECT_EQ(Get(kMovie, kA).second, Compiled(Image(4)));
}

TEST_F(ParameterManager, ARemovedSettingIsCulled) {
    // The write slot of a pass holds the set of two commits before: entries the
    // pass does not rewrite must not survive into its set.
    for (std::uint64_t generation = 1; generation <= 6; ++generation) {
        SCOPED_TRACE(generation);
        const bool withMovie = generation <= 2 || generation == 5;
        std::vector<std::tuple<GUID, SdkInstanceDescriptor, Bytes>> settings = {
            {kNil, kA, Image(static_cast<std::uint8_t>(generation))}};
        if (withMovie) settings.push_back({kMovie, kA, Image(0x40)});
        storage.Store(generation, settings);
        ASSERT_TRUE(manager.UpdateParameters(false));
        EXPECT_EQ(Get(kMovie, kA).first, withMovie ? kParametersForContentMode : kParametersForCommonScope);
        EXPECT_EQ(Get(kNil, kA).second, Compiled(Image(static_cast<std::uint8_t>(generation))));
        EXPECT_EQ(manager.GetSettingsCache().settings.count(kMovie) != 0 &&
                      !manager.GetSettingsCache().settings.at(kMovie).empty(),
                  withMovie);
    }
}

TEST_F(ParameterManager, AnImageLargerThanTheDefaultsIsStillTaken) {
    // The defaults fit 4 bytes; this image compiles to 12.
    storage.Store(1, {{kNil, kA, Image(7, 9)}, {kNil, kB, Image(8)}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(Get(kNil, kA).second, Compiled(Image(7, 9)));
    // From then on every buffer is requested that large, and no compile fails for size.
    compiles = 0;
    storage.Store(2, {{kNil, kA, Image(7, 9)}, {kNil, kB, Image(8, 9)}});
    ASSERT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(compiles, 2);
    EXPECT_EQ(Get(kNil, kB).second, Compiled(Image(8, 9)));
}

TEST_F(ParameterManager, DefaultsComeFromTheLockTimeCompile) {
    CompiledParameterEntry target;
    target.bytes = {9};
    target.stale = true;
    ASSERT_TRUE(manager.GetDefaultCompiledParametersForSdkInstance(kB.systemConfiguration, kB, target));
    EXPECT_EQ(compiles, 0);  // nothing compiled: a compile pass may be running meanwhile
    EXPECT_EQ(target.bytes, (Bytes{'C', 0xD0, 3, 0}));  // grown to the buffer size
    EXPECT_FALSE(target.stale);
    target.bytes.assign(8, 0xEE);
    ASSERT_TRUE(manager.GetDefaultCompiledParametersForSdkInstance(kB.systemConfiguration, kB, target));
    EXPECT_EQ(target.bytes, (Bytes{'C', 0xD0, 3, 0, 0xEE, 0xEE, 0xEE, 0xEE}));  // a larger one keeps its size

    // Not compiled at lock time: another instance, another configuration.
    EXPECT_FALSE(manager.GetDefaultCompiledParametersForSdkInstance(kA.systemConfiguration, Instance(kSdkB, 4), target));
    SystemConfigurationImage other = kA.systemConfiguration;
    other.input.sampleRate = 44100;
    EXPECT_FALSE(manager.GetDefaultCompiledParametersForSdkInstance(other, kA, target));
}

// An instance whose defaults do not compile is bypassed alone: its settings
// are not compiled, and the rest of the set is committed without it.
TEST(ParameterManagerLifecycle, AnInstanceWhoseDefaultsDoNotCompileIsLeftOutAlone) {
    int compiles = 0;
    ScriptedStorage storage;
    ApoParameterManager manager{KivApoClassInfo{kMusic, 0, 0}, kEndpoint, kProduct, &storage};
    ASSERT_TRUE(manager.Initialise(std::make_unique<ScriptedCompilerSet>(compiles, kB)));
    EXPECT_TRUE(manager.IsSdkInstanceCompiled(kA));
    EXPECT_FALSE(manager.IsSdkInstanceCompiled(kB));
    CompiledParameterEntry target;
    EXPECT_FALSE(manager.GetDefaultCompiledParametersForSdkInstance(kB.systemConfiguration, kB, target));
    compiles = 0;
    storage.Store(4, {{kNil, kA, {1, 7}}, {kNil, kB, {2, 8}}});
    EXPECT_TRUE(manager.UpdateParameters(false));
    EXPECT_EQ(compiles, 1);  // B is not tried
    EXPECT_EQ(manager.GetCommittedGeneration(), 4u);
    std::optional<std::uint64_t> seen;
    EXPECT_EQ(manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, kNil, kA, target, seen, false,
                                                          false),
              kParametersForContentMode);
    EXPECT_EQ(manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, kNil, kB, target, seen, false,
                                                          false),
              kParametersNotFound);
}

TEST(ParameterManagerLifecycle, NothingWithoutACompilerSet) {
    ScriptedStorage storage;
    ApoParameterManager manager{KivApoClassInfo{kMusic, 0, 0}, kEndpoint, kProduct, &storage};
    EXPECT_FALSE(manager.Initialise(nullptr));
    storage.Store(1, {{kNil, kA, {1}}});
    EXPECT_FALSE(manager.UpdateParameters(false));
    CompiledParameterEntry target;
    std::optional<std::uint64_t> seen;
    EXPECT_EQ(manager.GetCompiledParametersForSdkInstance(ParameterReader::RealTime, kNil, kA, target, seen, true, false),
              kParametersNoneCommitted);
}

}  // namespace ParameterManagerTests
}  // namespace

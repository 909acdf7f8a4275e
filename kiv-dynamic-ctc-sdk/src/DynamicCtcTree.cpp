// The dynamic crosstalk cancellation parameter group and its record: the 22
// floats of the record are the float leaves of the tree in depth-first order.
#include <cstdio>
#include <vector>

#include "kiv/dynamic-ctc/generic-sdk/DynamicCtcEffect.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using Effect = KivDynamicCtcEffect;

namespace {

// Builds the tree of adjustable values for the crosstalk cancellation and moves its numbers to and
// from a flat record of floats. BuildParameters turns the vector tables into nested structures and
// adds them to the list in a fixed order. Both record functions walk that list through Leaves,
// which flattens it depth first, and treat leaf i as float i of the record. The order in which
// members are added is therefore the record layout, and the two must change together.
struct VectorSpec {
    const char* displayName;
    const char* name;
    const char* description;
    const char* memberDisplayPrefix;  // "<prefix> X"
    const char* memberDescription;    // with %c for the axis
    float minimum;
    float maximum;
    float defaults[3];
};

constexpr VectorSpec kHostVectors[4] = {
    {"Camera Position", "CameraPosition", "Position of the camera relative to the origin", "Camera Position",
     "Camera position on %c axis", -1.0f, 1.0f, {0.0f, 0.0f, 0.2f}},
    {"Camera Look-at", "CameraLookAt", "Direction in which the camera is pointing", "Camera Look-at",
     "%c component of look at vector", -1.0f, 1.0f, {0.0f, -1.0f, 0.0f}},
    {"Left Speaker Position", "SpeakerPositionL", "Position of the left speaker relative to the origin",
     "Left Speaker Position", "Left Speaker position on %c axis", -1.0f, 1.0f, {-0.1f, -0.0f, 0.05f}},
    {"Right Speaker Position", "SpeakerPositionR", "Position of the right speaker relative to the origin",
     "Right Speaker Position", "Right Speaker position on %c axis", -1.0f, 1.0f, {0.1f, 0.0f, 0.05f}},
};
constexpr VectorSpec kListenerVectors[2] = {
    {"Head Position", "HeadPosition", "Position of the Listener's head", "Head Position", "Head position on %c axis",
     -10.0f, 10.0f, {0.0f, 0.3f, 0.5f}},
    {"Head Look-at", "HeadLookAt", "Direction in which the head is pointing", "Head Look-at",
     "%c component of head look at vector", -10.0f, 10.0f, {0.0f, 0.0f, -1.0f}},
};

// One smoothing value, 4 * 3 + 1 host floats, 2 * 3 listener floats, the gain and the crossover: 1
// + 13 + 6 + 2 = 22. A leaf added to the tree without changing this makes Leaves return false.
constexpr std::uint32_t kFloats = 22;

StructureParameter* Vector(const PluginCoreCommon& creator, std::uint32_t id, const VectorSpec& s)
{
    Ref<StructureParameter> v(creator.CreateObject<StructureParameter>(id, s.displayName, s.name, s.description));
    if (!v) return nullptr;
    static constexpr const char* kKeys[3] = {"vector3DX", "vector3DY", "vector3DZ"};
    static constexpr char kAxes[3] = {'X', 'Y', 'Z'};
    for (std::uint32_t i = 0; i < 3; ++i) {
        char displayName[64];
        char description[96];
        std::snprintf(displayName, sizeof displayName, "%s %c", s.memberDisplayPrefix, kAxes[i]);
        // The table text is itself the format string, so an entry needs exactly one %c and no
        // other conversion: "Head position on %c axis" gives "Head position on Y axis" for i = 1.
        std::snprintf(description, sizeof description, s.memberDescription, kAxes[i]);
        Ref<FloatParameter> member(creator.CreateFloatParameter(i + 1, displayName, kKeys[i], description, s.minimum,
                                                                s.maximum, s.defaults[i], s.defaults[i]));
        if (!member) return nullptr;
        v->AddMember(member.Get());
    }
    // Detach passes the reference to the caller, which has to hold it in a Ref as BuildParameters
    // does.
    return v.Detach();
}

// The float leaves of `p` in depth-first order (no references added).
void CollectLeaves(IParameter* p, std::vector<IParameter*>& leaves)
{
    if (p == nullptr) return;
    Ref<IStructureParameter> structure(QueryAs<IStructureParameter>(p, IID_IStructureParameter));
    if (!structure) {
        leaves.push_back(p);
        return;
    }
    // The read position is kept in the structure, so without the reset an earlier walk could leave
    // this one starting part-way.
    structure->Reset();
    while (IParameter* member = structure->Next()) {
        CollectLeaves(member, leaves);
        // Next hands over a reference that has to be given back. The pointers stored in leaves are
        // then kept alive by the tree alone, so they must not outlive it.
        member->Release();
    }
}

bool Leaves(const ParameterEnumerable& list, std::vector<IParameter*>& leaves)
{
    // A null entry ends the walk. Any total but 22 is refused, which lets both callers index
    // leaves up to kFloats without a check.
    for (std::uint32_t i = 0; IParameter* p = list.At(i); ++i) CollectLeaves(p, leaves);
    return leaves.size() == kFloats;
}

}  // namespace

void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list)
{
    Ref<FloatParameter> crossFade(creator.CreateFloatParameter(
        1, "CrossFade Smoothing", "crossFadeSmoothing",
        "CrossFade Smoothing is used for creating a smooth transition from  enable to disable and vice versa ", 0.0f,
        100.0f, 50.0f, 50.0f));
    Ref<StructureParameter> host(creator.CreateObject<StructureParameter>(
        2u, "Host System State", "HostSystemState", "Describes positions of host system elements"));
    Ref<StructureParameter> listener(creator.CreateObject<StructureParameter>(
        3u, "Listener System State", "ListenerSystemState", "Describes the position of the listener"));
    // This comes before the first Add, so a failure here puts nothing in the list.
    if (!host || !listener) return;
    for (std::uint32_t i = 0; i < 4; ++i) {
        Ref<StructureParameter> v(Vector(creator, i + 1, kHostVectors[i]));
        host->AddMember(v.Get());
    }
    Ref<FloatParameter> hinge(creator.CreateFloatParameter(5, "Hinge angle", "hingeAngle",
                                                           "Hinge angle to use when screen closed", 0.0f, 180.0f,
                                                           110.0f, 110.0f));
    // Added after the four vectors, which makes the hinge angle float 13: the smoothing value and
    // twelve coordinates precede it.
    host->AddMember(hinge.Get());
    for (std::uint32_t i = 0; i < 2; ++i) {
        Ref<StructureParameter> v(Vector(creator, i + 1, kListenerVectors[i]));
        listener->AddMember(v.Get());
    }
    Ref<FloatParameter> gain(creator.CreateFloatParameter(
        4, "Gain dB", "gainDb", "Gain in dBs to be applied to the cross talk cancellation", 0.0f, 10.0f, 0.0f, 0.0f));
    Ref<FloatParameter> crossover(creator.CreateFloatParameter(5, "Crossover Frequency", "crossoverFrequency",
                                                               "Crossover Frequency", 20.0f, 10000.0f, 100.0f,
                                                               100.0f));
    // These calls, not the order of creation, fix the layout: float 0 is the smoothing, 1 to 13
    // the host, 14 to 19 the listener, 20 the gain and 21 the crossover.
    list.Add(crossFade.Get());
    list.Add(host.Get());
    list.Add(listener.Get());
    list.Add(gain.Get());
    list.Add(crossover.Get());
}

bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params)
{
    std::vector<IParameter*> leaves;
    if (params == nullptr || !Leaves(list, leaves)) return false;
    auto* f = reinterpret_cast<float*>(params);
    for (std::uint32_t i = 0; i < kFloats; ++i) {
        Ref<IFloatParameter> p(QueryAs<IFloatParameter>(leaves[i], IID_IFloatParameter));
        // A leaf without the float interface ends the fill with the earlier floats already
        // written, so the record is complete only when true is returned.
        if (!p) return false;
        f[i] = p->GetValue();
    }
    return true;
}

bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                  ParameterSetter& set)
{
    std::vector<IParameter*> leaves;
    if (params == nullptr || !Leaves(list, leaves)) return false;
    const auto* f = reinterpret_cast<const float*>(params);
    for (std::uint32_t i = 0; i < kFloats; ++i) {
        // The first value the setter refuses ends the loop; the leaves before it have already been
        // set.
        if (!set.Float(leaves[i], f[i])) return false;
    }
    return true;
}

}  // namespace Kiv::GenericSdk

// The objects the translator library hands to hosts: its factory, the
// requirement kinds and the requirement list, all on the host's allocator.
#include "TranslatorTestSupport.h"
#include "kiv/requirements-translation/ITranslator.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginLibrary.h"

namespace {

using namespace TranslatorTest;
using Kiv::PluginCore::Testing::PluginLibrary;
using Kiv::Testing::CountingAllocator;

// The translator library and its factory, as a host obtains it.
class TranslatorObjects : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    // The base class sets up first, so the factory is obtained under its allocation accounting.
    // The fatal assertion keeps a test body from running with an empty factory.
    void SetUp() override {
        AllocatorTest::SetUp();
        factory = library.Factory();
        ASSERT_TRUE(factory);
    }
    // The factory goes before the base class finishes its accounting, and while the library that
    // holds its code is still loaded.
    void TearDown() override {
        factory.Reset();
        AllocatorTest::TearDown();
    }

    PluginLibrary library{KIV_TRANSLATOR_LIBRARY};
    Ref<IFactory> factory;
};

// The count an object holds, read without changing it.
std::uint32_t CountOf(IBase* object) {
    // AddRef and Release cancel out, and Release returns what remains. The caller must hold a
    // reference, or the Release would destroy the object.
    object->AddRef();
    return object->Release();
}

TEST_F(TranslatorObjects, FactoryNeedsBothCallbacksAndAnswersOnlyItsIds) {
    EXPECT_EQ(library.Export()(nullptr, Free), nullptr);
    EXPECT_EQ(library.Export()(Allocate, nullptr), nullptr);
    EXPECT_TRUE(QueryAs<IBase>(factory.Get(), IID_IBase));
    // The pointer starts as its own address, a non-null value that no call could hand back by
    // chance. A refused query that wrote null or an object into it would therefore show.
    void* out = &out;
    EXPECT_EQ(factory->QueryInterface(IID_ITranslator2, &out), PluginCoreNoInterface);
    EXPECT_EQ(out, &out);
    EXPECT_EQ(factory->QueryInterface(IID_IFactory, nullptr), PluginCoreInvalidArgument);

    struct Creation {
        const char* what;
        const InterfaceId* id;
        bool outer;
        std::int32_t expected;
    };
    const Creation creations[] = {
        {"translator", &IID_ITranslator2, false, PluginCoreSuccess},
        {"translator with an outer object", &IID_ITranslator2, true, PluginCoreNoAggregation},
        {"list with an outer object", &IID_IRequirementEnumerable, true, PluginCoreNoAggregation},
        {"first translator interface", &IID_ITranslator, false, PluginCoreNoInterface},
        {"text: only inside requirements", &IID_IString, false, PluginCoreNoInterface},
        {"blob", &IID_IDataBlob, false, PluginCoreNoInterface},
        {"the common requirement interface", &IID_IRequirement, false, PluginCoreNoInterface},
    };
    for (const Creation& c : creations) {
        SCOPED_TRACE(c.what);
        void* created = &out;
        // The factory itself serves as the outer object, since the test only needs some non-null
        // one. The result code tells the two refusals apart: an outer object on a known id gives
        // no aggregation, an id the factory does not create gives no interface.
        EXPECT_EQ(factory->CreateInstance(c.outer ? factory.Get() : nullptr, *c.id, &created), c.expected);
        if (c.expected == PluginCoreSuccess) {
            auto* translator = static_cast<ITranslator2*>(created);
            EXPECT_EQ(CountOf(translator), 1u);  // the caller holds the only reference
            EXPECT_TRUE(QueryAs<IBase>(translator, IID_IBase));
            EXPECT_FALSE(QueryAs<IBase>(translator, IID_ITranslator));
            // A result of zero shows that the queries above gave back each reference they took.
            EXPECT_EQ(translator->Release(), 0u);
        } else {
            EXPECT_EQ(created, &out) << "out touched";
        }
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITranslator2, nullptr), PluginCoreInvalidArgument);
}

TEST_F(TranslatorObjects, NewRequirementsAreEmptyMandatoryAndAnswerTheirIds) {
    const InterfaceId* kinds[] = {&IID_IBooleanRequirement, &IID_ICompositeRequirement, &IID_IFloatRequirement,
                                  &IID_IIntegerRequirement};
    for (const InterfaceId* kind : kinds) {
        // The alignment check at the end of this pass looks at the history gathered from here on,
        // so each kind is judged by its own allocations.
        CountingAllocator::Reset();
        auto r = CreateFrom<IRequirement>(factory.Get(), *kind);
        ASSERT_TRUE(r);
        EXPECT_EQ(CountOf(r.Get()), 1u);
        EXPECT_TRUE(IsSameId(*r->GetClassId(), *kind));
        EXPECT_EQ(Text(r->GetFriendlyName()), "");
        EXPECT_EQ(Text(r->GetName()), "");
        EXPECT_EQ(Text(r->GetDescription()), "");
        EXPECT_FALSE(r->IsOptional());
        r->SetOptional(true);
        EXPECT_TRUE(r->IsOptional());
        EXPECT_TRUE(QueryAs<IBase>(r.Get(), IID_IBase));
        // The factory refuses to create this common interface, yet every kind answers it when
        // queried.
        EXPECT_TRUE(QueryAs<IBase>(r.Get(), IID_IRequirement));
        EXPECT_TRUE(QueryAs<IBase>(r.Get(), *kind));
        for (const InterfaceId* other : kinds) {
            // Both pointers come from the same array, so comparing addresses is enough to skip the
            // kind under test.
            if (other != kind) {
                EXPECT_FALSE(QueryAs<IBase>(r.Get(), *other));
            }
        }
        EXPECT_FALSE(QueryAs<IBase>(r.Get(), IID_IRequirementEnumerable));
        for (const auto& record : CountingAllocator::History()) EXPECT_EQ(record.alignment, 16u);
    }

    auto b = CreateFrom<IBooleanRequirement>(factory.Get(), IID_IBooleanRequirement);
    auto f = CreateFrom<IFloatRequirement>(factory.Get(), IID_IFloatRequirement);
    auto i = CreateFrom<IIntegerRequirement>(factory.Get(), IID_IIntegerRequirement);
    auto c = CreateFrom<ICompositeRequirement>(factory.Get(), IID_ICompositeRequirement);
    EXPECT_FALSE(b->GetValue());
    EXPECT_EQ(f->GetValue(), 0.0f);
    EXPECT_EQ(i->GetValue(), 0);
    // GetValue returns a reference that the caller owns, so it is wrapped at once and released
    // with the test's other references.
    Ref<IRequirementEnumerable> children(c->GetValue());
    ASSERT_TRUE(children) << "a new composite has an empty list, not none";
    EXPECT_EQ(children->GetCount(), 0u);
    b->SetValue(true);
    f->SetValue(-2.5f);
    i->SetValue(-7);
    EXPECT_TRUE(b->GetValue());
    EXPECT_EQ(f->GetValue(), -2.5f);
    EXPECT_EQ(i->GetValue(), -7);
}

TEST_F(TranslatorObjects, ListKeepsOneReferencePerElementInOrder) {
    auto list = CreateFrom<IRequirementEnumerable>(factory.Get(), IID_IRequirementEnumerable);
    ASSERT_TRUE(list);
    EXPECT_TRUE(QueryAs<IBase>(list.Get(), IID_IRequirementEnumerable));
    EXPECT_FALSE(QueryAs<IBase>(list.Get(), IID_IRequirement));
    std::vector<Ref<IRequirement>> r;
    for (const char* name : {"a", "b", "c", "d"}) {
        r.push_back(CreateFrom<IRequirement>(factory.Get(), IID_IIntegerRequirement));
        SetText(r.back()->GetName(), name);
    }
    // Walks the whole list and joins the names. Next adds a reference to each element it returns,
    // so the loop releases it; a forgotten release would upset the counts checked later. The
    // cursor is left at the end, which is why later steps call Reset before Next.
    const auto names = [&] {
        std::string all;
        list->Reset();
        while (IRequirement* e = list->Next()) {
            all += Text(e->GetName());
            e->Release();
        }
        return all;
    };

    for (auto& e : r) list->Add(e.Get());
    // Adding a listed element changes nothing: the count stays at 4, and b has two references, one
    // from the vector and one from the list.
    list->Add(r[1].Get());  // listed already
    EXPECT_EQ(list->GetCount(), 4u);
    EXPECT_EQ(CountOf(r[1].Get()), 2u);
    EXPECT_EQ(names(), "abcd");

    list->Reset();
    Ref<IRequirement> first(list->Next());
    EXPECT_EQ(first.Get(), r[0].Get());
    EXPECT_EQ(CountOf(r[0].Get()), 3u);  // ours, the list's, the one Next added
    first.Reset();
    // The valid indices are 0 to 3, so -1 and 4 lie just outside on either side. These calls and
    // the null removal must leave the list as it is.
    list->RemoveAt(-1);
    list->RemoveAt(4);
    list->Remove(nullptr);
    EXPECT_EQ(names(), "abcd");

    list->Reset();
    // Removals do not adjust the cursor. Taking c from a, b, c, d leaves a, b, d, and taking a
    // leaves b, d. Index 1 is now d, so Next returns d and b, which moved to index 0, is passed
    // over in this walk.
    Ref<IRequirement> skipped(list->Next());  // the cursor is at index 1
    list->RemoveAt(2);                        // c
    list->Remove(r[0].Get());                 // a; the cursor stays at index 1
    Ref<IRequirement> atCursor(list->Next());
    EXPECT_EQ(atCursor.Get(), r[3].Get());
    Ref<IRequirement> pastEnd(list->Next());
    EXPECT_EQ(pastEnd.Get(), nullptr);
    // The references taken from Next are dropped here so that the counts below show only the
    // vector and the list.
    skipped.Reset();
    atCursor.Reset();
    EXPECT_EQ(names(), "bd");
    EXPECT_EQ(CountOf(r[0].Get()), 1u);
    EXPECT_EQ(CountOf(r[2].Get()), 1u);
    // Removing an unlisted element must not release it: the vector has the only reference, and one
    // release too many would destroy the object under it.
    list->Remove(r[0].Get());  // no longer listed
    EXPECT_EQ(CountOf(r[0].Get()), 1u);
    list->Reset();
    Ref<IRequirement> again(list->Next());
    EXPECT_EQ(again.Get(), r[1].Get());
    again.Reset();

    // The list's last holder releases each element once.
    const std::size_t before = CountingAllocator::Outstanding();
    // The vector keeps the elements alive, so the drop in outstanding memory comes from the list
    // itself, while b and d fall from two references to one.
    list.Reset();
    EXPECT_EQ(CountOf(r[1].Get()), 1u);
    EXPECT_EQ(CountOf(r[3].Get()), 1u);
    EXPECT_LT(CountingAllocator::Outstanding(), before);
}

TEST_F(TranslatorObjects, CompositeSwapsItsChildListAndFreesEverythingOnce) {
    // The baseline already contains the factory, so the differences below belong to the composite
    // and its lists alone.
    const std::size_t empty = CountingAllocator::Outstanding();

    auto composite = CreateFrom<ICompositeRequirement>(factory.Get(), IID_ICompositeRequirement);
    // The composite, its three texts and its child list.
    EXPECT_EQ(CountingAllocator::Outstanding() - empty, 5u);
    Ref<IRequirementEnumerable> original(composite->GetValue());
    EXPECT_EQ(CountOf(original.Get()), 2u);

    // Two references remain, the composite's and the test's. Adding one without dropping the old
    // one would give 3, and the reverse would give 1.
    composite->SetValue(original.Get());  // the list it holds: nothing changes
    EXPECT_EQ(CountOf(original.Get()), 2u);
    // Null is ignored too, so a composite keeps a list at all times and GetValue has one to
    // return.
    composite->SetValue(nullptr);
    Ref<IRequirementEnumerable> still(composite->GetValue());
    EXPECT_EQ(still.Get(), original.Get());
    still.Reset();

    auto replacement = BuildList(factory.Get(), {F("gainDb", 3.0f), B("enabled", true)});
    composite->SetValue(replacement.Get());
    EXPECT_EQ(CountOf(original.Get()), 1u) << "the old list was released";
    EXPECT_EQ(CountOf(replacement.Get()), 2u);
    Ref<IRequirementEnumerable> current(composite->GetValue());
    EXPECT_EQ(current.Get(), replacement.Get());
    current.Reset();

    // The composite goes last, so it holds the final reference to the replacement list. Its
    // destruction has to free that list and both requirements inside it.
    original.Reset();
    replacement.Reset();
    composite.Reset();
    EXPECT_EQ(CountingAllocator::Outstanding(), empty);  // and no double free (fixture)
}

TEST_F(TranslatorObjects, FailedAllocationsCreateNothing) {
    const InterfaceId* ids[] = {&IID_ITranslator2, &IID_IRequirementEnumerable, &IID_IBooleanRequirement,
                                &IID_ICompositeRequirement};
    for (const InterfaceId* id : ids) {
        // Each pass makes the n-th allocation fail. Five passes cover the composite, which makes
        // five allocations; an object that needs fewer than n is created as usual, so success is a
        // valid result here.
        for (std::size_t n = 1; n <= 5; ++n) {
            const std::size_t before = CountingAllocator::Outstanding();
            CountingAllocator::FailAllocation(n);
            void* out = nullptr;
            const std::int32_t result = factory->CreateInstance(nullptr, *id, &out);
            // The failure is switched off before anything else allocates, so that it cannot strike
            // outside the call under test.
            CountingAllocator::FailAllocation(0);
            if (result == PluginCoreSuccess) {
                static_cast<IBase*>(out)->Release();
            } else {
                // A failed allocation gives the same result code as an unknown id, so a caller
                // cannot tell the two apart by it.
                EXPECT_EQ(result, PluginCoreNoInterface);
                EXPECT_EQ(CountingAllocator::Outstanding(), before) << "partial object left behind";
            }
        }
    }
}

}  // namespace

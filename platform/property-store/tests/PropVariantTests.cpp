/*
 * Checks the PROPVARIANT helpers: conversion to GUID, boolean and unsigned number, then copying
 * and clearing of values that own memory. The conversion tests build their inputs first and run
 * them through a table of named cases, so a failure prints which input broke. A value of the wrong
 * type and text with the wrong content are told apart by their error codes.
 */
#include "kiv/platform/PropVariant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/platform/Guid.h"
#include "StoreTestSupport.h"

namespace {

constexpr GUID kGuid = Kiv::Platform::MakeGuid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E");

using StoreTest::Value;

TEST(PropVariantTests, GuidConversionAcceptsClsidAndTextOnly) {
    Value clsid, text, empty, number, badText;
    ASSERT_EQ(InitPropVariantFromCLSID(kGuid, &clsid.pv), S_OK);
    // The braces and lower case differ from the text behind kGuid; both spellings must give the
    // same GUID.
    ASSERT_EQ(InitPropVariantFromString(u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e}", &text.pv), S_OK);
    ASSERT_EQ(InitPropVariantFromUInt32(7, &number.pv), S_OK);
    ASSERT_EQ(InitPropVariantFromString(u"not a guid", &badText.pv), S_OK);
    struct Case {
        const char* name;
        const PROPVARIANT* value;
        HRESULT result;
    } cases[] = {
        {"clsid", &clsid.pv, S_OK},
        {"text", &text.pv, S_OK},
        {"empty", &empty.pv, TYPE_E_TYPEMISMATCH},
        {"number", &number.pv, TYPE_E_TYPEMISMATCH},
        {"bad text", &badText.pv, E_INVALIDARG},
    };
    // Text that does not parse gives E_INVALIDARG, while a value that is neither a CLSID nor text
    // is a type mismatch, VT_EMPTY included.
    for (const auto& c : cases) {
        GUID out = GUID_NULL;
        EXPECT_EQ(PropVariantToGUID(*c.value, &out), c.result) << c.name;
        if (c.result == S_OK) {
            EXPECT_EQ(out, kGuid) << c.name;
        }
    }
}

TEST(PropVariantTests, BooleanAndNumberConversions) {
    Value on, off, empty, number, raw;
    ASSERT_EQ(InitPropVariantFromBoolean(TRUE, &on.pv), S_OK);
    ASSERT_EQ(InitPropVariantFromBoolean(FALSE, &off.pv), S_OK);
    ASSERT_EQ(InitPropVariantFromUInt32(0xFFFFFFFFu, &number.pv), S_OK);
    EXPECT_EQ(on.pv.boolVal, VARIANT_TRUE);
    EXPECT_EQ(static_cast<std::uint16_t>(on.pv.boolVal), 0xFFFF);
    EXPECT_EQ(off.pv.boolVal, VARIANT_FALSE);
    // Set by hand because the initializer stores 0xFFFF for TRUE, and the conversion must accept
    // other non-zero values too.
    raw.pv.vt = VT_BOOL;
    raw.pv.boolVal = 1;  // any non-zero value is true

    struct Case {
        const char* name;
        const PROPVARIANT* value;
        HRESULT boolResult;
        BOOL flag;
        HRESULT uintResult;
        ULONG number;
    } cases[] = {
        {"on", &on.pv, S_OK, TRUE, TYPE_E_TYPEMISMATCH, 0},
        {"off", &off.pv, S_OK, FALSE, TYPE_E_TYPEMISMATCH, 0},
        {"non-zero bool", &raw.pv, S_OK, TRUE, TYPE_E_TYPEMISMATCH, 0},
        {"empty", &empty.pv, S_OK, FALSE, S_OK, 0},
        {"number", &number.pv, TYPE_E_TYPEMISMATCH, FALSE, S_OK, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        // Neither start value is expected in a successful row, so a conversion that returns S_OK
        // without writing its output fails. VT_EMPTY does convert here, to FALSE and 0, unlike in
        // the GUID conversion.
        BOOL flag = 2;
        ULONG n = 1;
        EXPECT_EQ(PropVariantToBoolean(*c.value, &flag), c.boolResult) << c.name;
        if (c.boolResult == S_OK) {
            EXPECT_EQ(flag, c.flag) << c.name;
        }
        EXPECT_EQ(PropVariantToUInt32(*c.value, &n), c.uintResult) << c.name;
        if (c.uintResult == S_OK) {
            EXPECT_EQ(n, c.number) << c.name;
        }
    }
}

TEST(PropVariantTests, BufferCopyAndClearOwnTheirMemory) {
    std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    Value source, copy;
    ASSERT_EQ(InitPropVariantFromBuffer(bytes, sizeof(bytes), &source.pv), S_OK);
    bytes[0] = 99;  // the value holds its own copy
    EXPECT_EQ(source.pv.vt, VT_VECTOR | VT_UI1);
    ASSERT_EQ(source.pv.caub.cElems, 5u);
    EXPECT_EQ(source.pv.caub.pElems[0], 1);

    ASSERT_EQ(PropVariantCopy(&copy.pv, &source.pv), S_OK);
    EXPECT_NE(copy.pv.caub.pElems, source.pv.caub.pElems);
    // Changing the source after the copy proves that the elements were duplicated: the copy keeps
    // its 2 while the source now holds 42.
    source.pv.caub.pElems[1] = 42;
    EXPECT_EQ(copy.pv.caub.pElems[1], 2);

    // Clearing has to reset the pointer along with the type, or the value would still refer to
    // released memory.
    EXPECT_EQ(PropVariantClear(&source.pv), S_OK);
    EXPECT_EQ(source.pv.vt, VT_EMPTY);
    EXPECT_EQ(source.pv.caub.pElems, nullptr);

    Value text, textCopy;
    ASSERT_EQ(InitPropVariantFromString(u"endpoint", &text.pv), S_OK);
    ASSERT_EQ(PropVariantCopy(&textCopy.pv, &text.pv), S_OK);
    EXPECT_EQ(std::u16string(textCopy.pv.pwszVal), u"endpoint");
    // A null pointer is refused when the length says there are bytes to read.
    EXPECT_EQ(InitPropVariantFromBuffer(nullptr, 3, &copy.pv), E_INVALIDARG);
}

}  // namespace

/*
 * Checks that each exception class can be caught as KivAppException and as std::exception with its
 * message unchanged, and that a copy owns its text. A table pairs every class name with a function
 * that throws it, and one test runs the table with a normal and an empty message.
 */
#include "kiv/hub-core/KivAppException.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct ThrowCase {
    const char* name;
    std::function<void(const std::string&)> raise;
};

const ThrowCase kFamily[] = {
    {"KivAppException", [](const std::string& m) { throw KivAppException(m); }},
    {"KivIllegalStateException", [](const std::string& m) { throw KivIllegalStateException(m); }},
    {"KivInvalidArgumentException", [](const std::string& m) { throw KivInvalidArgumentException(m); }},
    {"KivPersistentStorageException", [](const std::string& m) { throw KivPersistentStorageException(m); }},
    {"KivNullPointerException", [](const std::string& m) { throw KivNullPointerException(m); }},
};

TEST(KivAppException, EveryClassIsCaughtByBothBasesWithItsMessage)
{
    for (const ThrowCase& c : kFamily) {
        for (const std::string message : {"Error updating persistent store for device", ""}) {
            SCOPED_TRACE(std::string(c.name) + " '" + message + "'");
            bool caught = false;
            try {
                c.raise(message);
            } catch (const KivAppException& e) {
                caught = true;
                // what() gives a C string, but the other operand is a std::string, so the
                // characters are compared and not the pointers.
                EXPECT_EQ(e.what(), message);
            }
            EXPECT_TRUE(caught);
            try {
                c.raise(message);
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), message);
                // Skips the failure below, which is reached only if raise returns without
                // throwing.
                continue;
            }
            ADD_FAILURE() << "not caught as std::exception";
        }
    }
}

TEST(KivAppException, CopyKeepsTheMessageAfterTheOriginalIsGone)
{
    std::string text(100, 'x');  // longer than any small-string buffer
    auto* original = new KivNullPointerException(text);
    const KivNullPointerException copy(*original);
    // Deleting the original frees its text, so a copy that merely pointed at it would now read
    // freed memory.
    delete original;
    EXPECT_EQ(copy.what(), text);
    const KivAppException& base = copy;
    EXPECT_EQ(base.what(), text);
}

}  // namespace

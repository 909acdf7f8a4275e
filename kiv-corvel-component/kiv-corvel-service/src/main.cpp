// KivHubService: the hub service program.
#include "kiv/corvel-service/ServiceEntry.h"

#include "kiv/platform/Utf16.h"

#include <string>
#include <vector>

// Pointers are taken only after wide has stopped growing, since a reallocation could move the
// strings. The closing null mirrors argv, and argc does not count it.
int main(int argc, char** argv)
{
    std::vector<std::u16string> wide;
    for (int i = 0; i < argc; ++i) wide.push_back(Kiv::Platform::Utf8ToUtf16(argv[i]));
    std::vector<const char16_t*> pointers;
    for (const auto& argument : wide) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    return HubServiceMain(argc, pointers.data());
}

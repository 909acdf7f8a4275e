// GUID text forms of the processing object and the COM apartment guard.
#pragma once

#include <string>
#include <string_view>

#include "kiv/platform/Types.h"

// Exactly 36 characters, groups 8-4-4-4-12, either case, no braces. The
// output is untouched when the text is refused.
bool ParseGuidText(std::string_view text, GUID& guid) noexcept;
// "{" + 36 upper-case characters + "}".
std::string GuidToBracedText(const GUID& guid);
// The 36 upper-case characters without braces, as log messages print GUIDs.
std::u16string GuidToLogText(const GUID& guid);
bool GuidEquals(const GUID& a, const GUID& b) noexcept;
GUID& CopyGuid(GUID& destination, const GUID& source) noexcept;

// Initialises COM (apartment-threaded) on the constructing thread for its
// lifetime; uninitialises only when its own initialisation succeeded.
class ComApartmentScope {
public:
    ComApartmentScope() noexcept;
    ~ComApartmentScope();
    ComApartmentScope(const ComApartmentScope&) = delete;
    ComApartmentScope& operator=(const ComApartmentScope&) = delete;
    HRESULT Result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};

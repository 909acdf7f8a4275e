#include "KivGuidText.h"
#include "kiv/platform/Com.h"

ComApartmentScope::ComApartmentScope() noexcept : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}

ComApartmentScope::~ComApartmentScope() {
    if (m_result == S_OK || m_result == S_FALSE) CoUninitialize();
}

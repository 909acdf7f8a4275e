// A request-handler plug-in that answers nothing itself: every request goes
// back to the hub through the successor it is given. It serves the products
// listed in "<library name>.products" beside the library, one UUID a line.
#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/request-handler/RequestHandlerInterfaces.h"

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::RequestHandler;

std::vector<GUID> ReadListedProducts() noexcept
try {
    Dl_info info{};
    // The function's own address tells dladdr which loaded library holds it, so the list is looked
    // up beside the plug-in itself.
    if (::dladdr(reinterpret_cast<void*>(&ReadListedProducts), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    // Cuts at the last ".so" and so drops a version suffix too: /p/libx.so.1 becomes /p/libx, and
    // the list is read from /p/libx.products.
    const std::size_t dot = path.rfind(".so");
    if (dot != std::string::npos) path.resize(dot);
    std::ifstream in(path + ".products");
    std::vector<GUID> products;
    for (std::string line; std::getline(in, line);) {
        // Spaces and the carriage returns of CRLF files go first; a line that still does not parse
        // as a GUID is skipped.
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\r'; }),
                   line.end());
        if (auto guid = Kiv::Platform::ParseGuid(line)) products.push_back(*guid);
    }
    return products;
} catch (...) {
    // An empty list makes the plug-in report no products, and the constructor sees no exception.
    return {};
}

class PassThroughRequestHandler final : public Object<PassThroughRequestHandler, IProductRequestHandler> {
public:
    PassThroughRequestHandler(PluginCoreAllocate allocate, PluginCoreFree free)
        : Object(allocate, free), m_products(ReadListedProducts())
    {
    }

    static bool Answers(const InterfaceId& iid) noexcept
    {
        return IsOneOf(iid, {IID_IRequestHandler, IID_IProductRequestHandler});
    }

    IReply* HandleRequest(IRequest* request, IRequestHandler* successor) override
    {
        // The request goes on unchanged, and the reference on the successor's reply passes
        // straight to the caller.
        return successor != nullptr ? successor->HandleRequest(request, successor) : nullptr;
    }

    void GetProductId(GUID* ids, std::int32_t* count) override
    {
        if (count == nullptr) return;
        // A negative capacity has to be caught before the cast below, which would turn -1 into a
        // huge size.
        if (ids == nullptr || *count < 0) {
            *count = 0;
            return;
        }
        // With 12 products and a capacity of 10, the first 10 are copied and *count becomes 10.
        const std::size_t written = std::min(m_products.size(), static_cast<std::size_t>(*count));
        std::copy_n(m_products.begin(), written, ids);
        *count = static_cast<std::int32_t>(written);
    }

private:
    std::vector<GUID> m_products;
};

struct PassThroughTraits {
    // Creation is offered under the general handler id only; the product interface is then reached
    // by QueryInterface.
    static constexpr CreationEntry Entries[] = {{&IID_IRequestHandler, &CreateAs<PassThroughRequestHandler>}};
    static constexpr bool GenericSdkObjects = false;
};

}  // namespace

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free)
{
    return CreateClassFactory<ClassFactory<PassThroughTraits>>(allocate, free);
}

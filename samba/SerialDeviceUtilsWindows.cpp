// Inventory of the SAM-BA monitor's COM ports through WMI; their port paths
// from the Plug and Play tree.
#include "samba/SerialDeviceUtils.h"

#include "base/diag_api.h"
#include "samba/ComErrorText.h"
#include "samba/PnpPortFilter.h"
#include "samba/UsbDeviceLocator.h"

#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

#include <memory>
#include <vector>

namespace {

struct ComReleaser {
    void operator()(IUnknown* p) const { p->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComReleaser>;

// Uninitialises the COM library of this thread when the inventory is done.
class ComSession {
public:
    ComSession() = default;
    ~ComSession() { CoUninitialize(); }
    ComSession(const ComSession&) = delete;
    ComSession& operator=(const ComSession&) = delete;
};

struct BstrDeleter {
    void operator()(BSTR text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrDeleter>;

Bstr makeBstr(const wchar_t* text)
{
    return Bstr(SysAllocString(text));
}

class Variant {
public:
    Variant() { VariantInit(&value_); }
    ~Variant() { VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &value_; }
    // The text of a string property; empty for anything else.
    std::string text() const
    {
        if (value_.vt != VT_BSTR || value_.bstrVal == nullptr)
            return {};
        const int wide = static_cast<int>(SysStringLen(value_.bstrVal));
        const int size = WideCharToMultiByte(CP_ACP, 0, value_.bstrVal, wide, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, value_.bstrVal, wide, out.data(), size, nullptr, nullptr);
        return out;
    }

private:
    VARIANT value_;
};

std::string property(IWbemClassObject& object, const wchar_t* name)
{
    Variant value;
    if (FAILED(object.Get(name, 0, value.get(), nullptr, nullptr)))
        return {};
    return value.text();
}

unsigned long hrBits(HRESULT hr)
{
    return static_cast<unsigned long>(static_cast<std::uint32_t>(hr));
}

// The Plug and Play entities that name a COM port; empty on failure (each
// failure is logged).
std::vector<PnpEntity> comPortEntities()
{
    std::vector<PnpEntity> rows;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        LOG_ERROR("Failed to initialize COM library (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }
    const ComSession session;

    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                              nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) {
        LOG_ERROR("Failed to initialize security (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }

    IWbemLocator* rawLocator = nullptr;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(&rawLocator));
    if (FAILED(hr)) {
        LOG_ERROR("Failed to create IWbemLocator object (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }
    const ComPtr<IWbemLocator> locator(rawLocator);

    IWbemServices* rawServices = nullptr;
    const Bstr nameSpace = makeBstr(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(nameSpace.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rawServices);
    if (FAILED(hr)) {
        LOG_ERROR("Could not connect to WMI namespace: (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }
    const ComPtr<IWbemServices> services(rawServices);

    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        LOG_ERROR("Could not set proxy blanket: (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }

    IEnumWbemClassObject* rawResults = nullptr;
    const Bstr language = makeBstr(L"WQL");
    const Bstr query = makeBstr(L"SELECT * FROM Win32_PnPEntity WHERE Name LIKE '%(COM%)'");
    hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, &rawResults);
    if (FAILED(hr)) {
        LOG_ERROR("Query for COM ports failed: (hr=0x%08lx): %s", hrBits(hr), comErrorText(hr).c_str());
        return rows;
    }
    const ComPtr<IEnumWbemClassObject> results(rawResults);

    for (;;) {
        IWbemClassObject* rawObject = nullptr;
        ULONG returned = 0;
        hr = results->Next(static_cast<LONG>(WBEM_INFINITE), 1, &rawObject, &returned);
        if (returned == 0 || rawObject == nullptr)
            break;
        const ComPtr<IWbemClassObject> object(rawObject);
        PnpEntity row{property(*object, L"Name"), property(*object, L"DeviceID")};
        LOG_DEBUG("Device detection: %s: %s", row.name.c_str(), row.deviceId.c_str());
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::set<std::string> listSamBaPorts()
{
    return samBaPortsOf(comPortEntities());
}

std::map<std::string, std::string> listSamBaPortPaths()
{
    std::map<std::string, std::string> ports = samBaPortDevicesOf(comPortEntities());
    if (ports.empty())
        return ports;
    const UsbDeviceLocator locator;
    // Each port's device id gives way to the port path found from it.
    for (auto& [port, entry] : ports)
        entry = locator.portPathOf(entry);
    return ports;
}

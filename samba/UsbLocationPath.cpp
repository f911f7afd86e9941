#include "samba/UsbLocationPath.h"

#include "base/PortPathText.h"

namespace {

// USB 3.0 allows seven tiers of hubs below the root.
constexpr std::size_t kMaxPortDepth = 7;

// The decimal number of a node "NAME(n)" with exactly that name; none for
// any other node, a number with other characters, or one above 255.
std::optional<unsigned> nodeNumber(std::string_view node, std::string_view name)
{
    if (node.size() < name.size() + 3 || node.substr(0, name.size()) != name || node[name.size()] != '(' ||
        node.back() != ')')
        return std::nullopt;
    const std::string_view digits = node.substr(name.size() + 1, node.size() - name.size() - 2);
    if (digits.empty() || digits.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> usbPortsOfLocationPath(std::string_view path)
{
    std::vector<std::uint8_t> ports;
    bool belowRoot = false;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t hash = path.find('#', begin);
        const std::string_view node =
            path.substr(begin, hash == std::string_view::npos ? std::string_view::npos : hash - begin);
        if (!belowRoot) {
            // The nodes above the root hub (PCI, ACPI and the like) are the
            // controller's and carry no port.
            belowRoot = nodeNumber(node, "USBROOT").has_value();
        } else {
            const std::optional<unsigned> port = nodeNumber(node, "USB");
            if (!port || *port == 0 || ports.size() == kMaxPortDepth)
                return std::nullopt;
            ports.push_back(static_cast<std::uint8_t>(*port));
        }
        if (hash == std::string_view::npos)
            break;
        begin = hash + 1;
    }
    if (ports.empty())
        return std::nullopt;
    return ports;
}

std::string usbPortPathFromLocationPaths(const std::vector<std::string>& paths, std::uint8_t busNumber)
{
    if (busNumber == 0)
        return {};
    for (const std::string& path : paths) {
        if (const auto ports = usbPortsOfLocationPath(path))
            return formatUsbPortPath(busNumber, ports->data(), static_cast<int>(ports->size()));
    }
    return {};
}

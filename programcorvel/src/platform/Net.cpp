#include "platform/Net.h"

namespace Net {

Endpoint MakeEndpoint(const std::string& address, std::uint16_t hostPort) {
    Endpoint endpoint;
    ParseAddress(address, endpoint.Address);
    endpoint.Port = PortToNet(hostPort);
    return endpoint;
}

}  // namespace Net

// Any answer in a response buffer: ExtractValue never crashes or throws, always leaves the
// buffer zeroed, and changes the target only for an answer that holds a "{".
#include "devicelink/CommandChannel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ResponseBuffer buffer{};
    std::memcpy(buffer.data(), data, std::min(size, buffer.size()));
    const std::string text = ResponseText(buffer);
    std::string target = "unchanged";
    bool read = ExtractValue(buffer, target);
    if (std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != 0; })) std::abort();
    bool hasBody = text.find('{') != std::string::npos;
    if (!hasBody && (read || target != "unchanged")) std::abort();
    return 0;
}

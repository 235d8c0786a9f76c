// Any answer to a write, taken out of its response buffer: acknowledged exactly when the four
// bytes "@set" stand somewhere before its first zero byte, and the buffer is zeroed.
#include "devicelink/CommandChannel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ResponseBuffer buffer{};
    std::size_t length = std::min(size, buffer.size());
    std::memcpy(buffer.data(), data, length);
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t answer = strnlen(bytes, length);
    const char mark[] = "@set";
    bool expected = std::search(bytes, bytes + answer, mark, mark + 4) != bytes + answer;
    if (IsAcknowledged(TakeResponseText(buffer)) != expected) std::abort();
    if (std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != 0; })) std::abort();
    return 0;
}

// Any typed value, model or serial number: its write line is "set ", one JSON object with
// exactly the members format, path and value, and " \n"; the value parses back to the text as
// typed, and text that needs no escaping goes into the line unchanged.
#include "devicelink/CommandChannel.h"

#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(const std::string& line, const std::string& prefix, const std::string& path, const std::string& typed) {
    const std::string suffix = "\"} \n";
    if (line.compare(0, prefix.size(), prefix) != 0) std::abort();
    if (line.size() < prefix.size() + suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        std::abort();
    bool plain = true;
    for (unsigned char c : typed) plain = plain && c >= 0x20 && c != '"' && c != '\\';
    if (plain && line != prefix + typed + suffix) std::abort();

    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value body;
    std::string errors;
    if (!reader->parse(line.data() + 4, line.data() + line.size(), &body, &errors)) std::abort();
    if (!body.isObject() || body.getMemberNames() != std::vector<std::string>{"format", "path", "value"}) std::abort();
    if (body["format"] != "string" || body["path"] != path || !body["value"].isString()) std::abort();
    if (body["value"].asString() != typed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string typed(reinterpret_cast<const char*>(data), size);
    Check(WriteModelCommand(typed), "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"", "/Speaker/Model",
          typed);
    Check(WriteSerialCommand(typed),
          "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"",
          "/configuration/device/serialnumber", typed);
    return 0;
}

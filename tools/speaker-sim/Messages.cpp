// Text helpers shared by both services, the flood and the options, and the protocol's fixed words.
#include "SimulatorRecord.h"

#include <charconv>
#include <exception>
#include <memory>

namespace SpeakerSim {

const char* const Family = "KMZ700";
const char* const ModelPath = "/Speaker/Model";
const char* const SerialPath = "/configuration/device/serialnumber";
const char* const Unprogrammed = "None";

namespace {

std::string Trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool SplitMessage(const std::string& text, std::string& word, Json::Value& body) {
    auto brace = text.find('{');
    if (brace == std::string::npos) return false;
    word = Trim(text.substr(0, brace));
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = text.data() + brace;
    try {
        // jsoncpp throws on pathological nesting; that is just another unreadable message
        return reader->parse(begin, text.data() + text.size(), &body, nullptr) && body.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

std::string TextMember(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool ParseInteger(const std::string& text, int& value) {
    auto end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

std::string SocketError(const char* what, const std::string& address, std::uint16_t port) {
    return std::string("cannot ") + what + " " + address + ":" + std::to_string(port) + " (error " +
           std::to_string(Net::LastError()) + ")";
}

}  // namespace SpeakerSim

// The faults' names on the command line (--speaker ...,fault=NAME[:ARG]).
#include "SimulatorRecord.h"

namespace SpeakerSim {
namespace {

enum class Argument { None, Number, Text };

struct FaultName {
    const char* Name;
    Argument Takes;
    void (*Apply)(Faults&, int number, const std::string& text);
};

const FaultName SpeakerFaults[] = {
    {"refuse-connect", Argument::None, [](Faults& f, int, const std::string&) { f.RefuseConnect = true; }},
    {"disco-silent", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.Silent = true; }},
    {"disco-delay", Argument::Number, [](Faults& f, int ms, const std::string&) { f.Discovery.DelayMs = ms; }},
    {"disco-family", Argument::Text, [](Faults& f, int, const std::string& t) { f.Discovery.Family = t; }},
    {"disco-no-guid", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.OmitGuid = true; }},
    {"disco-garbage", Argument::None, [](Faults& f, int, const std::string&) { f.Discovery.Garbage = true; }},
    {"disco-prefix", Argument::Text, [](Faults& f, int, const std::string& t) { f.Discovery.Prefix = t; }},
};

struct AnswerFaultName {
    const char* Name;
    Argument Takes;
    void (*Apply)(AnswerFaults&, int number, const std::string& text);
};

const AnswerFaultName AnswerFaultNames[] = {
    {"silent", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Silent = true; }},
    {"close", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Close = true; }},
    {"delay", Argument::Number, [](AnswerFaults& f, int ms, const std::string&) { f.DelayMs = ms; }},
    {"split", Argument::Number, [](AnswerFaults& f, int ms, const std::string&) { f.SplitPauseMs = ms; }},
    {"long", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Oversize = true; }},
    {"prefix", Argument::Text, [](AnswerFaults& f, int, const std::string& t) { f.Prefix = t; }},
    {"refuse", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.Refuse = true; }},
    {"value", Argument::Text, [](AnswerFaults& f, int, const std::string& t) { f.Value = t; }},
    {"alter", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.AlterLastCharacter = true; }},
    {"null", Argument::None, [](AnswerFaults& f, int, const std::string&) { f.NullValue = true; }},
};

const char* const CommandNames[FaultableCommands] = {"read-model", "read-serial", "write-model", "write-serial",
                                                    "reset"};

bool CheckArgument(Argument takes, bool hasArgument, const std::string& text, int& number, std::string& error) {
    if (takes == Argument::None && hasArgument) error = "takes no argument";
    else if (takes != Argument::None && !hasArgument) error = "needs an argument after ':'";
    else if (takes == Argument::Number && (!ParseInteger(text, number) || number < 0))
        error = "needs a number of milliseconds";
    return error.empty();
}

}  // namespace

bool AddFault(Faults& faults, const std::string& text, std::string& error) {
    auto colon = text.find(':');
    bool hasArgument = colon != std::string::npos;
    std::string name = text.substr(0, colon);
    std::string argument = hasArgument ? text.substr(colon + 1) : std::string();
    int number = 0;
    for (const auto& fault : SpeakerFaults) {
        if (name != fault.Name) continue;
        if (!CheckArgument(fault.Takes, hasArgument, argument, number, error)) {
            error = "fault " + name + " " + error;
            return false;
        }
        fault.Apply(faults, number, argument);
        return true;
    }
    for (std::size_t kind = 0; kind < FaultableCommands; ++kind) {
        std::string prefix = std::string(CommandNames[kind]) + "-";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        for (const auto& fault : AnswerFaultNames) {
            if (name.substr(prefix.size()) != fault.Name) continue;
            if (!CheckArgument(fault.Takes, hasArgument, argument, number, error)) {
                error = "fault " + name + " " + error;
                return false;
            }
            fault.Apply(faults.Answers[kind], number, argument);
            return true;
        }
    }
    error = "unknown fault \"" + name + "\"";
    return false;
}

}  // namespace SpeakerSim

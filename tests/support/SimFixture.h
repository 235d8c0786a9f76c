#pragma once
// Loudspeakers simulated in-process on loopback addresses, for tests that talk to real sockets.
#include "SpeakerSim.h"
#include "rack/Rack.h"
#include "platform/Net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// An address of the running test's own loopback network, "127.N.M.host": ctest runs tests in
// parallel, each in a process of its own, and no two of them may bind the same address. The
// network follows from the test's place in the program, so it is the same in every run.
std::string TestAddress(int host);

// False where the socket layer merges loopback addresses (Wine binds UDP sockets meant for
// 127.x.y.z other than 127.0.0.1 to the wildcard address while naming the asked-for one as the
// socket's own): there two addresses can't share a port, so loudspeakers on their own loopback
// addresses can't be told apart.
bool LoopbackAddressesAreKept();

// A UDP socket bound to the address and the discovery port, with address reuse, as the tool's
// and the loudspeakers' discovery sockets are.
Net::Handle DiscoverySocket(const std::string& address);

// Starts the simulator with these loudspeakers, failing the test when it can't.
SpeakerSim::SimulatorHandle StartSpeakers(const std::vector<SpeakerSim::SpeakerConfig>& speakers,
                                          const std::string& discoveryBind = "");

// The bytes of every line a loudspeaker received, in order.
std::vector<std::string> ReceivedBytes(const SpeakerSim::Simulator& simulator, std::size_t speaker = 0);

// Puts a loudspeaker into the device table, ticked, as the pane does before connecting.
void TickSpeaker(const SpeakerSim::SpeakerConfig& speaker);

// Answer faults made by a function, so tables of cases can name them in place.
SpeakerSim::AnswerFaults AnswerFault(void (*set)(SpeakerSim::AnswerFaults&));

SpeakerSim::SpeakerConfig Speaker(const std::string& address, const std::string& guid, const std::string& name,
                                  const std::string& model = "None", const std::string& serial = "");

// Runs these simulated loudspeakers through a rack at most maxAtOnce at a time, each connecting
// itself, its slot by the order of their addresses; a unit is offered once. Its units once all
// have ended and their rows are with the record.
std::vector<RackUnit> RunRack(const std::vector<SpeakerSim::SpeakerConfig>& speakers, SerialSource& source,
                              int maxAtOnce, const std::string& model = "");

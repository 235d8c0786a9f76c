#pragma once
// Loudspeakers simulated in-process on loopback addresses, for tests that talk to real sockets.
#include "SpeakerSim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// An address of the running test's own loopback network, "127.N.M.host": ctest runs tests in
// parallel, each in a process of its own, and no two of them may bind the same address. The
// network follows from the test's place in the program, so it is the same in every run.
std::string TestAddress(int host);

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

#pragma once
// Every run reported to the plant's MES (the settings' [mes] section): its CFX messages
// (mes/CfxMessages.h) go into a synced spool beside the production record in the step that
// hands the run's row over, and a thread of their own delivers them, in order, to the broker
// over AMQP 1.0. A message leaves the spool only when the broker has accepted it; one the broker
// refuses for good is set aside with its reason and the rest go on. Every wait is bounded (the
// connection, the broker's answer to each message), a lost link is tried again with a growing
// pause, and the spool outlasts the tool: what waits at its end goes at its next start. A
// message may come twice after a crash (at least once), always with the same UniqueID.
#include "record/ProductionRecord.h"
#include "settings/MesSection.h"

#include <chrono>
#include <cstddef>
#include <string>

struct MesState {
    std::string Folder;  // empty: the production record's folder; tests set their own
    std::chrono::milliseconds ConnectTimeout{5000};  // for the link to open
    std::chrono::milliseconds SettleTimeout{10000};  // for the broker to take a message
    std::chrono::milliseconds MaxBackoff{30000};     // the longest pause between tries
    std::chrono::milliseconds StopWait{1000};        // the stop's bound
};
extern MesState Mes;

// Starts the delivery thread when the settings name a broker (whatever waits in the spool goes
// first); nothing otherwise. `bench` names the station in the messages.
void StartMesReporting(const MesSettings& settings, const std::string& bench);
// Gives what is on its way a last moment and ends the thread within Mes.StopWait; a thread held
// by a silent broker is left to end by itself.
void StopMesReporting();
bool MesReportingOn();

// The run's messages spooled: the row as handed over (its end), and when the run began.
// Never waits for the broker. False (and logged) when the spool could not take them.
bool ReportRunToMes(const RecordRow& row, const std::string& started);

// The runs a crash cut off, recovered from the record's journal at load, reported as runs that
// did not finish.
void ReportRecoveredRunsToMes();

// Messages in the spool the broker has not accepted yet.
std::size_t MesWaitingCount();

// The lasting line while messages wait for a broker that can't be reached, or ones it refused
// are set aside; empty otherwise.
std::string MesNotice();
std::string MesRejectedNotice();

// Once a frame on the GUI thread (and by the command line's jobs): what the delivery found (the
// broker lost or back, a message refused) goes into the message log.
void MesFrame();

// Test support: whether the spool is empty (waits up to `limit` for it).
bool MesDelivered(std::chrono::milliseconds limit);
// Test support: the thread ended, settings and bounds back to their defaults.
void ResetMes();

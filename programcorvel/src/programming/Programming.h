#pragma once
#include <string>

// Whether "Program" may start a run: something is still open to writing and something has
// been entered.
bool ProgrammingPossible();

// The text of the "Confirm" dialog for the values entered and the loudspeaker's own.
std::string ComposeConfirmText();

// Writes the open values, resets the loudspeaker and reads each accepted value back.
// Runs to its end on the calling (GUI) thread.
void ProgramConnectedDevice();

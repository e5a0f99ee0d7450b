// SIGINT and SIGTERM in the orvik driver: caught from before the library starts, turned into the engine's cancel flag, or the end of a reading run.
#pragma once

#include <atomic>
#include <string>

namespace orvik_cli {

// What a stop signal does once the command is known.
enum class StopMode {
  kCancel,  // sets the cancel flag; the running operation stops at its next safe point
  kEnd,     // ends the run at once with "orvik: VERB: stopped by SIGNAL" (commands that only read)
};

// Chooses the mode for command `verb`. A signal that arrived before (the
// handler is in place from the program's first instruction on) is acted on
// now in kEnd mode, and stays pending in kCancel mode.
void SetStopMode(StopMode mode, const std::string& verb);

// The signal that asked the run to stop (0: none yet).
int PendingStopSignal();
// "SIGINT" or "SIGTERM".
const char* StopSignalName(int signal_number);
// The flag the engine polls: set once a stop signal arrived.
const std::atomic<bool>* CancelFlag();
// Whether the run has said what the pending signal did (a long operation
// does); else the driver says it at the end.
void NoteStopReported();
bool StopReported();

}  // namespace orvik_cli

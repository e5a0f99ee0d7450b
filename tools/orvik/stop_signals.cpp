// SIGINT and SIGTERM in the orvik driver: one handler from the program's start, recording the signal or ending a reading run.
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace orvik_cli {

namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_end_at_once = 0;
std::atomic<bool> g_cancel{false};
bool g_reported = false;
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from a signal handler");

// "orvik: VERB: stopped by SIGINT\n" and its SIGTERM twin, made before kEnd is set.
char g_int_text[160];
char g_term_text[160];

void WriteAll(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(2, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Ends the process by the signal itself (its status shows the signal), after saying so.
void EndBy(int signal_number) {
  WriteAll(signal_number == SIGINT ? g_int_text : g_term_text);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

extern "C" void OnStopSignal(int signal_number) {
  if (g_end_at_once) EndBy(signal_number);
  g_signal = signal_number;
  g_cancel.store(true);
}

void Install() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Runs before the shared libraries' start-up code (the executable's
// pre-initialisation array): no signal finds the default disposition.
extern "C" void InstallStopSignalsEarly(int, char**, char**) { Install(); }
__attribute__((section(".preinit_array"), used)) void (*const g_install_early)(int, char**, char**) =
    InstallStopSignalsEarly;

void MakeText(char* out, size_t size, const std::string& verb, const char* name) {
  std::string text = "orvik: " + verb + ": stopped by " + name + "\n";
  if (text.size() >= size) text = std::string("orvik: stopped by ") + name + "\n";
  std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

void SetStopMode(StopMode mode, const std::string& verb) {
  MakeText(g_int_text, sizeof(g_int_text), verb, "SIGINT");
  MakeText(g_term_text, sizeof(g_term_text), verb, "SIGTERM");
  Install();
  if (mode != StopMode::kEnd) return;
  // Signals are held while the mode changes, so none is lost in between.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &old);
  g_end_at_once = 1;
  const int pending = g_signal;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pending != 0) EndBy(pending);
}

int PendingStopSignal() { return g_signal; }

const char* StopSignalName(int signal_number) { return signal_number == SIGINT ? "SIGINT" : "SIGTERM"; }

const std::atomic<bool>* CancelFlag() { return &g_cancel; }

void NoteStopReported() { g_reported = true; }

bool StopReported() { return g_reported; }

}  // namespace orvik_cli

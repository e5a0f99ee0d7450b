// The orvik driver's shared pieces: strict argument parsing, error reports, and long operations with progress and interruption.
#include "arguments.h"

#include <orvik/messages.h>

#include "stop_signals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace orvik_cli {

namespace {

// RunLongOperation compares an operation's result with this code to tell a run that was cancelled
// from one that failed for another reason.
constexpr int kEngineCanceled = 0x70022;

// The token (a path, a type or feature name) as UTF-8: the library keeps it
// as UTF-16 decoded from the UTF-8 it was given.
std::string Token(const Common::Error& e) {
  const unsigned short* token = e.GetWideString("token");
  if (token == nullptr) return std::string();
  // The scan stops at the 0 unit or after 4096 units, so a longer token is cut there.
  size_t units = 0;
  while (token[units] != 0 && units < 4096) ++units;
  return orvik::Utf16ToUtf8(token, units);
}

// The progress of the running operation: a bar on standard error when it is
// a terminal, and the last figures for the report of an interruption.
class ProgressBar final : public resizer::ProgressSink {
 public:
  ProgressBar() : draw_(isatty(2) != 0) {}
  ~ProgressBar() override { EndLine(); }
  // The figures are stored before the early return, so an interruption can be reported with them
  // even when standard error is no terminal. A scale of 0 counts as no progress and draws nothing,
  // which also keeps the divisions below from dividing by 0.
  void Report(uint32_t step, uint32_t scale, uint64_t bytes_done, uint64_t) override {
    bytes_done_.store(bytes_done);
    permille_.store(scale != 0 ? uint64_t{step} * 1000 / scale : 0);
    if (!draw_ || scale == 0) return;
    const int width = 40;
    // Widened to 64 bits so that the product cannot wrap. Step 1 of 4 gives 10 marks, and the
    // empty string padded to 30 columns fills the rest; step must not exceed scale for the bar to
    // keep its 40 columns.
    const int filled = static_cast<int>(uint64_t{step} * width / scale);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f%% %llu MiB", filled, "########################################",
                 width - filled, "", step * 100.0 / scale, static_cast<unsigned long long>(bytes_done >> 20));
    std::fflush(stderr);
    drawn_ = true;
  }
  // Clearing drawn_ makes a second call harmless: RunLongOperation ends the line before it prints
  // its message, and the destructor then adds no further newline.
  void EndLine() {
    if (drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
  }
  uint64_t bytes_done() const { return bytes_done_.load(); }
  uint64_t permille() const { return permille_.load(); }

 private:
  // NOTE: reports come from the engine's worker thread; the figures are
  // read on the caller's thread once the operation has returned.
  const bool draw_;
  bool drawn_ = false;  // touched by Report, and by EndLine only after the operation returned
  std::atomic<uint64_t> bytes_done_{0};
  std::atomic<uint64_t> permille_{0};
};

}  // namespace

// Returns null when the option was not given. The pointer leads into options, so it must not be
// kept across a change to that list.
const std::string* Arguments::Option(const std::string& name) const {
  for (const auto& o : options)
    if (o.first == name) return &o.second;
  return nullptr;
}

// Sorts args into option/value pairs and plain words. With a spec named "-t", the arguments "-t x
// a -- -b" give the option -t = x and the words "a" and "-b". On false a message has been printed,
// and out may hold what was parsed up to that point.
bool ParseArguments(const std::string& command, const std::vector<std::string>& args,
                    const std::vector<OptionSpec>& specs, size_t min_words, size_t max_words, Arguments& out) {
  out = Arguments();
  bool words_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!words_only && arg == "--") {
      words_only = true;
      continue;
    }
    // A lone "-" fails the size test and so counts as a word.
    if (!words_only && arg.size() > 1 && arg[0] == '-') {
      const OptionSpec* spec = nullptr;
      for (const OptionSpec& s : specs)
        if (arg == s.name) spec = &s;
      if (spec == nullptr) {
        std::fprintf(stderr, "orvik: %s: unknown option %s\n", command.c_str(), arg.c_str());
        return false;
      }
      if (out.Option(arg) != nullptr) {
        std::fprintf(stderr, "orvik: %s: option %s given twice\n", command.c_str(), arg.c_str());
        return false;
      }
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "orvik: %s: option %s needs a value (%s)\n", command.c_str(), arg.c_str(), spec->value);
        return false;
      }
      // The value is taken as it stands, even when it begins with "-" or is "--"; the extra step
      // of i keeps it from being parsed again as an argument.
      out.options.emplace_back(arg, args[i + 1]);
      ++i;
      continue;
    }
    if (out.words.size() >= max_words) {
      std::fprintf(stderr, "orvik: %s: unexpected argument %s\n", command.c_str(), arg.c_str());
      return false;
    }
    out.words.push_back(arg);
  }
  // The minimum can be checked only here, since words may follow the last option; the maximum is
  // checked as each word arrives.
  if (out.words.size() < min_words) {
    std::fprintf(stderr, "orvik: %s: missing argument\n", command.c_str());
    return false;
  }
  return true;
}

// ParseArguments expects a value after each option, so a flag without one has to be taken out
// beforehand. All matches are dropped, so a repeated flag is accepted where a repeated option is
// refused.
std::vector<std::string> WithoutFlag(const std::vector<std::string>& args, const char* flag, bool& present) {
  std::vector<std::string> rest;
  present = false;
  for (const std::string& w : args) {
    if (w == flag)
      present = true;
    else
      rest.push_back(w);
  }
  return rest;
}

bool ParseDecimal(const std::string& command, const std::string& what, const std::string& text, uint64_t& value) {
  // UINT64_MAX has 20 digits, so longer text cannot fit; "0" itself passes, "07" does not.
  bool ok = !text.empty() && text.size() <= 20 && (text[0] != '0' || text.size() == 1);
  uint64_t v = 0;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, as a wrapped result could look valid. With v =
    // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and passes; for 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - digit) / 10) ok = false;
    v = v * 10 + digit;
  }
  if (!ok) {
    std::fprintf(stderr, "orvik: %s: %s must be a decimal number without sign or leading zeros: \"%s\"\n",
                 command.c_str(), what.c_str(), text.c_str());
    return false;
  }
  value = v;
  return true;
}

// An absent option counts as success and leaves value alone, so the caller sets its default there
// first. The same holds for value when parsing fails.
bool OptionNumber(const std::string& command, const Arguments& a, const char* name, uint64_t& value) {
  const std::string* text = a.Option(name);
  return text == nullptr || ParseDecimal(command, name, *text, value);
}

int Usage(const std::string& usage) {
  std::fprintf(stderr, "usage: orvik %s\n", usage.c_str());
  return kExitUsage;
}

// Joins the error and its inner errors, outermost first, in the form "error 0xA: text [token] <-
// inner text (0xB)". The chain ends at code 0 or after 8 levels, so an error with code 0 yields
// just "error 0x0".
std::string DescribeError(const Common::Error& error) {
  Common::Error e = error;
  char code[32];
  std::snprintf(code, sizeof(code), "error 0x%x", static_cast<unsigned>(e.GetCode()));
  std::string out = code;
  for (int depth = 0; e.GetCode() != 0 && depth < 8; ++depth) {
    Common::Utf16String text;
    e.GetText(text);
    out += depth == 0 ? ": " : " <- ";
    out += orvik::Utf16ToUtf8(text.data(), text.size());
    const std::string token = Token(e);
    if (!token.empty()) out += " [" + token + "]";
    if (depth > 0) {
      std::snprintf(code, sizeof(code), " (0x%x)", static_cast<unsigned>(e.GetCode()));
      out += code;
    }
    e = e.Inner();
  }
  return out;
}

int Fail(const std::string& what, const Common::Error& error) {
  std::fprintf(stderr, "orvik: %s: %s\n", what.c_str(), DescribeError(error).c_str());
  return kExitFailed;
}

namespace {

// What a destination looks like before the run, to say afterwards what a
// stop left of it.
struct DestinationBefore {
  bool existed = false;
  bool regular = false;
  struct stat st = {};
};

// An empty path and a failed stat both count as not existing. stat follows symbolic links, so the
// link's target is what gets described.
DestinationBefore LookAt(const std::string& path) {
  DestinationBefore d;
  d.existed = !path.empty() && stat(path.c_str(), &d.st) == 0;
  d.regular = d.existed && S_ISREG(d.st.st_mode);
  return d;
}

// The destination's state after a run stopped before its end.
std::string StateAfterStop(const Destination& destination, const DestinationBefore& before, uint64_t bytes_done) {
  // A move in place stops only before its first write (the engine's rule).
  if (destination.in_place) return "intact at its old size";
  struct stat now;
  const bool exists = stat(destination.path.c_str(), &now) == 0;
  // A destination that was absent before is judged by its presence alone.
  if (!before.existed) return exists ? "incomplete" : "not created";
  if (before.regular) {
    // A new inode number shows that the file was replaced, while size and modification time to the
    // nanosecond show writes into the same file.
    const bool same = exists && now.st_ino == before.st.st_ino && now.st_size == before.st.st_size &&
                      now.st_mtim.tv_sec == before.st.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == before.st.st_mtim.tv_nsec;
    return same ? "unchanged" : "incomplete";
  }
  // For anything but a regular file, such as a block device, the verdict rests on the bytes the
  // engine last reported.
  return bytes_done == 0 ? "unchanged" : "incomplete";
}

}  // namespace

int RunLongOperation(const std::string& what, const Destination& destination,
                     const std::function<Common::Error(const orvik::OperationControl&)>& operation) {
  // Taken before the operation runs, because afterwards a destination it created could not be told
  // from one that was there already.
  const DestinationBefore before = LookAt(destination.path);
  const std::string label = destination.label.empty() ? destination.path : destination.label;
  // A signal that came while the program started: nothing is begun.
  if (const int early = PendingStopSignal()) {
    NoteStopReported();
    std::fprintf(stderr, "orvik: %s: stopped by %s before it began; %s is %s\n", what.c_str(),
                 StopSignalName(early), label.c_str(), before.existed ? "unchanged" : "not created");
    // The shell's convention for a process ended by a signal: SIGINT, number 2, gives 130.
    return 128 + early;
  }
  ProgressBar bar;
  Common::Error e;
  {
    orvik::OperationControl control;
    control.progress = &bar;
    control.cancel = CancelFlag();
    e = operation(control);
  }
  bar.EndLine();
  // A pending signal does not decide the result by itself. A cancelled run returns 128 plus the
  // signal, a run that still completed returns 0, and one that failed with another code falls
  // through to Fail.
  const int signal_number = PendingStopSignal();
  if (signal_number != 0) {
    NoteStopReported();
    const char* name = StopSignalName(signal_number);
    if (e.GetCode() == kEngineCanceled) {
      // Tenths of a percent, printed without floating point: 437 appears as 43.7%.
      const uint64_t permille = bar.permille();
      std::fprintf(stderr, "orvik: %s: stopped by %s after %llu bytes (%llu.%llu%%); %s is %s\n", what.c_str(),
                   name, static_cast<unsigned long long>(bar.bytes_done()),
                   static_cast<unsigned long long>(permille / 10), static_cast<unsigned long long>(permille % 10),
                   label.c_str(), StateAfterStop(destination, before, bar.bytes_done()).c_str());
      return 128 + signal_number;
    }
    if (e.GetCode() == 0) {
      if (destination.in_place)
        std::fprintf(stderr, "orvik: %s: %s received after the move had begun overwriting what it still read; "
                     "finishing: stopping now would lose data; %s is complete\n", what.c_str(), name, label.c_str());
      else
        std::fprintf(stderr, "orvik: %s: %s received after the last point it could stop at; %s is complete\n",
                     what.c_str(), name, label.c_str());
      return 0;
    }
  }
  return e.GetCode() != 0 ? Fail(what, e) : 0;
}

int RunLongOperation(const std::string& what, const std::string& destination,
                     const std::function<Common::Error(const orvik::OperationControl&)>& operation) {
  return RunLongOperation(what, Destination{destination, std::string(), false}, operation);
}

// Runs the operation through RunLongOperation with a start sector that it may change through the
// pointer. The control arrives const, so a copy carries that pointer; the captured local outlives
// the call because the operation has finished when RunLongOperation returns.
int RunPlacedOperation(const std::string& what, const Destination& destination, uint64_t start,
                       const std::function<Common::Error(const orvik::OperationControl&)>& operation) {
  uint64_t volume_start = start;
  const int status = RunLongOperation(what, destination, [&](const orvik::OperationControl& control) {
    orvik::OperationControl placed = control;
    placed.volume_start = &volume_start;
    return operation(placed);
  });
  // A stopped or failed run prints no new start, even if the value was changed.
  if (status == 0 && volume_start != start)
    std::printf("the volume now starts at sector %llu\n", static_cast<unsigned long long>(volume_start));
  return status;
}

}  // namespace orvik_cli

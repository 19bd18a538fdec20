/*
 * Switches the terminal to an unechoed line for a password, or to raw mode for a RawTerminal, and
 * puts the old settings back on return or when an ending signal arrives. Both go through
 * holdTerminal and releaseTerminal, which share one set of globals, so two holds must not overlap.
 */
#include "util/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/answer_journal.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::util {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct termios g_saved;
int g_fd = STDIN_FILENO;
volatile sig_atomic_t g_restoreOnSignal = 0;
struct sigaction g_oldActions[3];

// Reinstates the earlier action before raising the signal again, so the signal then has the effect
// it would have had without the hold.
void restoreAndReraise(int sig) {
  if (g_restoreOnSignal) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (size_t i = 0; i < 3; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_oldActions[i], nullptr);
  }
  ::raise(sig);
}

// Keeps the terminal's settings and takes the ending signals, so that they come back whichever
// way the process ends; false when the settings cannot be read.
bool holdTerminal(int fd) {
  if (::tcgetattr(fd, &g_saved) != 0) return false;
  g_fd = fd;
  struct sigaction act {};
  act.sa_handler = restoreAndReraise;
  ::sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &act, &g_oldActions[i]);
  // Callers change the settings only after this, so a signal that comes earlier has nothing to
  // undo.
  g_restoreOnSignal = 1;
  return true;
}

void releaseTerminal() {
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  // Cleared after the settings are back: a signal in between just restores them twice.
  g_restoreOnSignal = 0;
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_oldActions[i], nullptr);
}

Result<std::string> readLimitedLine() {
  std::string line;
  if (!ReadLine(line)) return Error::New("EOF");
  // The whole line is already consumed here, so the tail of a long one is not taken for the next
  // answer.
  if (line.size() > MAX_PASSWORD_BYTES) return Error::New("password too long");
  return line;
}

}  // namespace

void RestoreEchoIfPrompting() {
  if (g_restoreOnSignal) ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

Result<std::string> ReadPassword(const std::string& prompt) {
  Question question;
  if (!StdinIsReal() || !::isatty(STDIN_FILENO)) {
    Print(prompt);
    return readLimitedLine();
  }

  if (!holdTerminal(STDIN_FILENO)) return Error::New(std::strerror(errno));

  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Turned on in case the terminal was left in another mode: Enter must end the line and Ctrl+C
  // must signal.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  Result<std::string> result = Error::New("EOF");
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    result = Error::New(std::strerror(errno));
    Print(prompt);
  } else {
    Print(prompt);
    result = readLimitedLine();
  }

  releaseTerminal();
  return result;
}

RawTerminal::RawTerminal(int fd) {
  if (!::isatty(fd) || !holdTerminal(fd)) return;
  struct termios raw = g_saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // ISIG stays: Ctrl+C ends the tool, as its announcement says.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  // A read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    releaseTerminal();
    return;
  }
  endKey_ = static_cast<char>(g_saved.c_cc[VEOF]);
  active_ = true;
}

void RawTerminal::Restore() {
  // The flag keeps a second call, or the destructor after Restore, from releasing a hold that is
  // no longer its own.
  if (active_) releaseTerminal();
  active_ = false;
}

RawTerminal::~RawTerminal() { Restore(); }

}  // namespace zarn::util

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
volatile sig_atomic_t g_restoreOnSignal = 0;
struct sigaction g_oldActions[3];

void restoreAndReraise(int sig) {
  if (g_restoreOnSignal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  for (size_t i = 0; i < 3; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_oldActions[i], nullptr);
  }
  ::raise(sig);
}

Result<std::string> readLimitedLine() {
  std::string line;
  if (!ReadLine(line)) return Error::New("EOF");
  if (line.size() > MAX_PASSWORD_BYTES) return Error::New("password too long");
  return line;
}

}  // namespace

void RestoreEchoIfPrompting() {
  if (g_restoreOnSignal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

Result<std::string> ReadPassword(const std::string& prompt) {
  Question question;
  if (!StdinIsReal() || !::isatty(STDIN_FILENO)) {
    Print(prompt);
    return readLimitedLine();
  }

  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return Error::New(std::strerror(errno));
  struct sigaction act {};
  act.sa_handler = restoreAndReraise;
  ::sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &act, &g_oldActions[i]);
  g_restoreOnSignal = 1;

  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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

  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_restoreOnSignal = 0;
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_oldActions[i], nullptr);
  return result;
}

}  // namespace zarn::util

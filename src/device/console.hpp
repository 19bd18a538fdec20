#pragma once
// Console, session and exec access to an application or service over SSH: the device issues a
// private key and a login name per request; the system's ssh program is run with them, and the
// built-in client (net/ssh_shell.hpp) when that fails. Everything is printed as it comes.
#include <string>
#include <string_view>
#include <vector>

#include "device/api/requests.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// GET "<endpoint>/<id>/console", or ".../session" for the target's action "session", then
// SSHConnect with the reply's key and login name and the id as the key file's stem. A reply that
// is no JSON is a logging::Unexpected error; one without a text "private_key" and a usable
// "user_name" (UsableLoginName) prints "Error processing command. Response from the server is
// empty" and is a logging::Refused error, with nothing written or run. Other statuses as session/status.hpp
// says (404: the not-found line).
util::Error GetAppOrServiceConsole(config::ConfigManager& cfg, const Target& target, const std::string& id);

// GET "<endpoint>/<id>/exec?cmd=" with the words joined by blanks and escaped by
// EscapeExecCommand, then SSHConnect with the stem "<id>_<reply id>" (the reply's "id" reduced to
// its last path component; empty, "." or ".." is a reply without access). Otherwise as the
// console.
util::Error GetAppOrServiceExec(config::ConfigManager& cfg, Kind kind, const std::string& id,
                                const std::vector<std::string>& words);

// The exec text as the device's query reader takes it back whole: ASCII letters, digits and
// "-_.~$,/:=@" stay, every other byte becomes "%" and two upper-case hexadecimal digits ("&", "+"
// and ";" too, which the device would read as a separator, a blank and an end).
std::string EscapeExecCommand(std::string_view text);

// Writes the key file "<stem>.pem" (a failure is a logging::Unexpected error) and prints "Console setup is
// complete..". A name that is no plain file name of the current folder (CheckPlainFileName) is
// returned as the error, with nothing written or run. Without an SSH port in the profile it
// prints the command to run by hand and keeps the file. Otherwise it prints and runs
// "ssh -p <port> -i <file> <user>@<host>" on the terminal (its error output discarded); after
// any status but 0 it announces and runs SetupSSHShell. The key file goes on every other way
// out, an ending signal included. The login name must have passed UsableLoginName.
util::Error SSHConnect(config::ConfigManager& cfg, const std::string& privateKey, const std::string& userName,
                       const std::string& stem);

// The built-in client on the terminal: the key file read (a failure is a logging::Unexpected
// error), the host offered for trust when the known-hosts file does not list it (one answer
// line: "yes" records it; any other answer prints that it was not trusted and is a
// logging::Refused error), a changed or revoked host key and every other failure up to the
// shell's start are logging::Unexpected errors. No error at the end of the session.
util::Error SetupSSHShell(const std::string& keyFile, const std::string& host, long port, const std::string& userName);

}  // namespace zarn::device

// The failure types every part of the bootstrapper raises. Each carries only a
// message meant for the user; the entry point maps them to exit codes.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace ulvenor::boot {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call to the system failed. The message names what was being done and
// gives the system's words; code() is the system's own error, for callers
// that act on a particular one.
class SystemError : public Error {
 public:
  SystemError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// The user or another process cancelled the running operation.
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled") {}
  using Error::Error;
};

// A document or release needs a newer bootstrapper.
class TooOld : public Error {
 public:
  using Error::Error;
};

// Not a failure: the installed bootstrapper was just replaced and the run
// continues in the new one. Thrown to unwind to the entry point, which hands
// over to it. Deliberately no std::exception, so that no handler of failures
// takes the hand-over for one.
class Relaunch {};

// Another process holds the install's work lock. Its work is not this run's:
// nothing may be recorded about it.
class WorkBusy : public Error {
 public:
  WorkBusy() : Error("another Ulvenor update or repair is already running") {}
};

// A transport failure; callers may retry these.
class NetworkError : public Error {
 public:
  using Error::Error;
};

class HttpStatusError : public NetworkError {
 public:
  HttpStatusError(int status, const std::string& url)
      : NetworkError("HTTP " + std::to_string(status) + " for " + url), statusCode(status) {}
  int statusCode;
};

}  // namespace ulvenor::boot

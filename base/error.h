// The failure types every part of the bootstrapper raises. Each carries only a
// message meant for the user; the entry point maps them to exit codes.
#pragma once

#include <stdexcept>
#include <string>

namespace ulvenor::boot {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

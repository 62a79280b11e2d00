// The console: the one of the process that started this one, and whether
// this process writes to one.
#pragma once

namespace ulvenor::boot {

// A GUI program starts without standard handles; when it has none and its
// parent has a console, standard output, error and input are reopened on that
// console and attachedToConsole is set. Called by the entry point before any
// other thread exists. Never throws.
void attachToParentConsole();

// Set once by the entry point, before any other thread exists, when it
// attached to the parent's console.
extern bool attachedToConsole;
// True when attached or when standard error is a character device.
bool hasConsole();

}  // namespace ulvenor::boot

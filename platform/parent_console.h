// The console of the process that started this one.
#pragma once

namespace ulvenor::boot {

// A GUI program starts without standard handles; when it has none and its
// parent has a console, standard output, error and input are reopened on that
// console and attachedToConsole is set. Called by the entry point before any
// other thread exists. Never throws.
void attachToParentConsole();

}  // namespace ulvenor::boot

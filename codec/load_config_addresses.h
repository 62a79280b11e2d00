// The relative addresses of the tables an x86-64 image's load configuration
// points at: control flow guard's tables of functions, of address-taken
// import slots, of long jump targets and of exception continuations (each
// entry a relative address and the flag bytes the guard flags count), and
// the volatile metadata's access and range tables.
#pragma once

#include "codec/address_fields.h"

namespace ulvenor::boot {

// Takes into `fields` the address fields above of its image. std::bad_alloc.
void takeLoadConfigAddresses(AddressFields& fields);

}  // namespace ulvenor::boot

// The relative addresses of an x86-64 image's unwind data, reached from its
// exception directory: each entry's UNWIND_INFO names an exception handler
// and the handler's data, or the entry it continues (chained unwind
// information). Compilers for Windows fill these with addresses of code and
// of further tables:
//   - the chained entry's begin, end and unwind addresses;
//   - the handler's address;
//   - for C++ handlers (their data a FuncInfo's address, magic
//     0x19930520-22): that address, the FuncInfo's table addresses, the
//     clean-up code each unwind state runs, the types each try block catches
//     and the code that catches them, its throw list (the types it may
//     throw) and the code addresses of its table from instructions to
//     unwind states;
//   - for structured exception handlers (their data a scope table): the
//     scopes' begin, end, filter and target addresses, when every scope lies
//     inside the function.
// Other handlers' data is left alone.
#pragma once

#include "codec/address_fields.h"

namespace ulvenor::boot {

// Takes into `fields` the address fields above of its image. std::bad_alloc.
void takeUnwindAddresses(AddressFields& fields);

}  // namespace ulvenor::boot

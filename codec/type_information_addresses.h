// The relative addresses of an x86-64 image's C++ run-time type
// information, reached from the relocated pointers that lead to complete
// object locators (each vtable's slot before its first function):
//   - the locator (signature 1, its own address 20 bytes in, which other
//     data seldom matches): its type descriptor's, class hierarchy's and
//     own addresses;
//   - the class hierarchy (signature 0): its base class array's address;
//   - the base class array's entries, and each base class descriptor's
//     type descriptor's address and, when its attributes say so, its class
//     hierarchy's.
#pragma once

#include "codec/address_fields.h"

namespace ulvenor::boot {

// Takes into `fields` the address fields above of its image. std::bad_alloc.
void takeTypeInformationAddresses(AddressFields& fields);

}  // namespace ulvenor::boot

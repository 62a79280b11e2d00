// The relative addresses of an x86-64 image's import and export tables,
// which the loader reads:
//   - import descriptors (the lookup table's, the name's and the address
//     table's addresses) and the entries of both tables that import by name
//     (the hint and name's address);
//   - delay-load descriptors (RVA-based ones: every address but the
//     attributes and time stamp) and their name tables' entries;
//   - the export directory (name and table addresses), its function
//     addresses and its name addresses.
// Each table is read up to its zero entry or its count.
#pragma once

#include "codec/address_fields.h"

namespace ulvenor::boot {

// Takes into `fields` the address fields above of its image. std::bad_alloc.
void takeImportAddresses(AddressFields& fields);

}  // namespace ulvenor::boot

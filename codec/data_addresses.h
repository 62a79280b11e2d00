// The relative addresses that an x86-64 image holds outside its code and
// relocated slots, by rules version 2 (codec/x86_references.h): 4-byte
// fields found by reading the structures that hold them, from the exception
// directory, the data directories and the relocated pointers. Compilers for
// Windows fill unwind data, import and export tables, guard tables and
// run-time type information with them, and all move when code and data
// shift. Every structure is read strictly and the reading is bounded
// (codec/address_fields.h); a field taken is a 4-byte value that lies in a
// section, which only costs a prediction when it is no address.
#pragma once

#include <span>

#include "codec/address_fields.h"
#include "codec/pe_image.h"

namespace ulvenor::boot {

// The file offsets of those fields of `image` (read from `file`): those of
// codec/unwind_addresses.h, codec/import_addresses.h,
// codec/load_config_addresses.h and codec/type_information_addresses.h, all
// in the file bytes of non-executable sections (dataSectionBytes).
// std::bad_alloc.
AddressFieldSet findDataAddresses(const PeImage& image, std::span<const unsigned char> file);

}  // namespace ulvenor::boot

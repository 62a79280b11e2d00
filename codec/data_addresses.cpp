/*
 * Collects the address fields of one image by passing a single AddressFields through four takers
 * in turn, then moves the combined set out to the caller.
 */
#include "codec/data_addresses.h"

#include "codec/import_addresses.h"
#include "codec/load_config_addresses.h"
#include "codec/type_information_addresses.h"
#include "codec/unwind_addresses.h"

namespace ulvenor::boot {

AddressFieldSet findDataAddresses(const PeImage& image, std::span<const unsigned char> file) {
  AddressFields fields(image, file);
  takeUnwindAddresses(fields);
  takeImportAddresses(fields);
  takeLoadConfigAddresses(fields);
  takeTypeInformationAddresses(fields);
  return std::move(fields).taken();
}

}  // namespace ulvenor::boot

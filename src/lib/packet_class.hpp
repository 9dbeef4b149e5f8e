// PyQelPacket: an immutable Python holder of one packet record.
#pragma once

#include "codec/packet.hpp"
#include "lib/class_cell.hpp"
#include "lib/error.hpp"

namespace qel::py {

ClassCell& packet_class();

// A new PyQelPacket holding a copy of `record`; never fails (ends the process).
PyObject* wrap_packet(const QelPacket& record);

// The packet conversion: type test, shared access (checked: taken and given
// back at once, nobody could see it), copy of the record.
Result<QelPacket> borrow_packet(PyObject* object);

}  // namespace qel::py

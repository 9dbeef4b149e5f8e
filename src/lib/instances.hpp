// The instance layouts of qel's two classes, the one description of them:
// qel builds its classes with it, and qelkit's native module reads qel's
// instances through it (after an exact type check against the imported qel).
#pragma once

#include <array>
#include <cstring>

#include "codec/packet.hpp"
#include "lib/python.hpp"
#include "slate/region.hpp"

namespace qel::py {

struct PacketObject {
    PyObject_HEAD
    // Raw bytes: instances are not 64-byte aligned, so the record is copied
    // in and out rather than accessed in place as a QelPacket.
    alignas(16) std::array<unsigned char, sizeof(QelPacket)> record;
    // The access state (guards.hpp).
    Py_ssize_t access;
};

struct SlateObject {
    PyObject_HEAD
    SlateRegion* region;
    Py_ssize_t access;
};

inline PacketObject* as_packet(PyObject* object) { return reinterpret_cast<PacketObject*>(object); }
inline SlateObject* as_slate(PyObject* object) { return reinterpret_cast<SlateObject*>(object); }

inline QelPacket record_of(const PacketObject* packet) {
    QelPacket record;
    std::memcpy(&record, packet->record.data(), sizeof record);
    return record;
}

// Fills a packet instance just allocated by its class.
inline void fill_packet(PyObject* object, const QelPacket& record) {
    PacketObject* packet = as_packet(object);
    std::memcpy(packet->record.data(), &record, sizeof record);
    packet->access = 0;
}

}  // namespace qel::py

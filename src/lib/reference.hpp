// The one owning reference of the binding layer: every reference the module
// counts itself is held by one of these, released by its destructor.
#pragma once

#include <utility>

#include "lib/python.hpp"
#include "lib/thread_end.hpp"

namespace qel::py {

class Reference {
public:
    Reference() = default;
    // Takes over a new reference (the result of an interpreter call); null
    // stays null.
    static Reference steal(PyObject* object) noexcept { return Reference(object); }
    // Adds a reference to a borrowed object.
    static Reference borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Reference(object);
    }

    Reference(Reference&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Reference& operator=(Reference&& other) {
        Reference(std::move(other)).swap(*this);
        return *this;
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    // Left alone when the interpreter is ending this thread: it no longer
    // holds the lock (see thread_end.hpp). Not noexcept: dropping the last
    // reference may run Python code (a __del__), where that ending may begin.
    ~Reference() noexcept(false) {
        if (object_ != nullptr && !thread_ended_by_interpreter()) {
            may_end_thread([object = object_] { Py_DECREF(object); });
        }
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference over to the caller (for functions that steal one or
    // return a new one).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void swap(Reference& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Reference(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace qel::py

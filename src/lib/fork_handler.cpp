#include "lib/fork_handler.hpp"

#include "lib/fatal.hpp"
#include "lib/guards.hpp"
#include "lib/reference.hpp"

namespace qel::py {

#ifndef _WIN32
namespace {

// A forked child has only the thread that forked: the calls of the others
// never end there, so the accesses they held are given back at once. Run by
// the interpreter in the child of every fork after which Python code runs.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    AccessGuard::release_other_threads();
    Py_RETURN_NONE;
}

PyMethodDef after_fork_definition = {"after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

Result<void> register_fork_handler() {
    const Reference os = Reference::steal(PyImport_ImportModule("os"));
    if (!os) {
        return fail_pending();
    }
    const Reference register_at_fork = Reference::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    if (!register_at_fork) {
        return fail_pending();
    }
    const Reference handler = Reference::steal(PyCFunction_NewEx(&after_fork_definition, nullptr, nullptr));
    if (!handler) {
        return fail_pending();
    }
    const Reference no_arguments = Reference::steal(required(PyTuple_New(0)));
    const Reference keywords = Reference::steal(required(PyDict_New()));
    if (PyDict_SetItemString(keywords.get(), "after_in_child", handler.get()) < 0) {
        return fail_pending();
    }
    const Reference done = Reference::steal(PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
    if (!done) {
        return fail_pending();
    }
    return {};
}
#endif

}  // namespace qel::py

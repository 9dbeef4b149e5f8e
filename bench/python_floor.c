/* The Python-level floor of a ping-pong: the loop of the qel ping-pong, with
 * write_slot and wait_for_slot replaced by two methods that do the least a
 * shared-memory exchange can do. Built for the bench only (bench/floor.py),
 * never shipped.
 *
 *   write(slot, packet)       raises the slot's counter; returns None
 *   wait(slot, last_seen)     waits until the counter differs from last_seen;
 *                             returns (packet, counter), the packet the last
 *                             one handed to write in this process (Ellipsis
 *                             before any), None once any process wrote None
 *                             (the stop)
 *   set_mode("yield"|"spin")  how wait waits: hands the CPU over between
 *                             looks (two processes on one CPU) or spins
 *
 * Both methods are bound like qel's (an argument tuple, METH_VARARGS) and
 * release the interpreter lock for their work, so what a qel round trip costs
 * above this one is qel's: its binding and checks, the write marks and the
 * event, the packet it makes on each return. The counters sit in a shared
 * anonymous mapping made on import: a process forked after that shares it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/mman.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
static inline void cpu_relax(void) { _mm_pause(); }
#else
static inline void cpu_relax(void) {}
#endif

enum { SLOTS = 100 };

struct counters {
    _Alignas(64) _Atomic uint32_t value;
    char pad[60];
};

static struct counters* shared;  /* SLOTS counters, then the stop word */
static int yield_mode = 1;
static PyObject* last_packet;

static int slot_of(PyObject* number, unsigned long* slot) {
    *slot = PyLong_AsUnsignedLong(number);
    if (*slot == (unsigned long)-1 && PyErr_Occurred()) {
        return 0;
    }
    if (*slot >= SLOTS) {
        PyErr_SetString(PyExc_ValueError, "slot out of bounds");
        return 0;
    }
    return 1;
}

static PyObject* floor_write(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *number, *packet;
    unsigned long slot;
    if (!PyArg_UnpackTuple(args, "write", 2, 2, &number, &packet) || !slot_of(number, &slot)) {
        return NULL;
    }
    if (packet == Py_None) {
        atomic_store(&shared[SLOTS].value, 1);
    } else if (packet != last_packet) {
        Py_INCREF(packet);
        Py_XSETREF(last_packet, packet);
    }
    Py_BEGIN_ALLOW_THREADS
    atomic_fetch_add(&shared[slot].value, 1);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

static PyObject* floor_wait(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *number, *seen_number;
    unsigned long slot;
    if (!PyArg_UnpackTuple(args, "wait", 2, 2, &number, &seen_number) || !slot_of(number, &slot)) {
        return NULL;
    }
    const unsigned long seen = PyLong_AsUnsignedLong(seen_number);
    if (seen == (unsigned long)-1 && PyErr_Occurred()) {
        return NULL;
    }
    uint32_t value;
    Py_BEGIN_ALLOW_THREADS
    while ((value = atomic_load_explicit(&shared[slot].value, memory_order_acquire)) == (uint32_t)seen) {
        if (yield_mode) {
            sched_yield();
        } else {
            cpu_relax();
        }
    }
    Py_END_ALLOW_THREADS
    PyObject* packet = atomic_load(&shared[SLOTS].value) != 0 ? Py_None
                       : last_packet != NULL                   ? last_packet
                                                               : Py_Ellipsis;
    return Py_BuildValue("(Ok)", packet, (unsigned long)value);
}

static PyObject* floor_set_mode(PyObject* self, PyObject* arg) {
    (void)self;
    const char* mode = PyUnicode_AsUTF8(arg);
    if (mode == NULL) {
        return NULL;
    }
    yield_mode = strcmp(mode, "yield") == 0;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"write", floor_write, METH_VARARGS, "write(slot, packet)"},
    {"wait", floor_wait, METH_VARARGS, "wait(slot, last_seen)"},
    {"set_mode", floor_set_mode, METH_O, "set_mode('yield' | 'spin')"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "python_floor", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_python_floor(void) {
    shared = mmap(NULL, sizeof(struct counters) * (SLOTS + 1), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyModule_Create(&module);
}

"""Fuzzes compress_sparse with arbitrary objects and sequence kinds.

Each input is decoded into a recipe (plain data), from which the arguments are
built twice: once for the module, once for the pure-Python reference, so that
stateful objects (list mutators, counting __float__) start alike. The module
must give the reference's packet or the reference's exception (same type, same
message). Buffer kinds (bytes, bytearray, array.array, memoryview, numpy) are
also compared against the same values given as a list, so that the fast paths
can never disagree with iteration.

    python -m fuzz.fuzz_compress -max_total_time=60
"""

import array
import collections
import decimal
import fractions
import sys
import warnings

import atheris

import numpy as np

with atheris.instrument_imports():
    from fuzz import reference as ref

import qel

# Deprecation and complex-narrowing warnings would only flood the output.
warnings.simplefilter("ignore")

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 1e-45, 1.4e-45, 7e-46, 1e-38, 3.4028234663852886e38,
                  3.4028235677973366e38, 3.4028235677973362e38, 1e39, -1e39, float("inf"), float("-inf"),
                  float("nan"), -float("nan"), 2.0 ** -150, 3 * 2.0 ** -151, 16777217.0]
SPECIAL_INTS = [0, 1, -1, 2, 255, 256, 2 ** 24 + 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 53 + 1, 2 ** 63 - 1,
                2 ** 63, 2 ** 64 - 1, 2 ** 64, -(2 ** 63), 10 ** 308, 10 ** 309, -(10 ** 309), True, False]
ARRAY_CODES = "bBhHiIlLqQfd"
NUMPY_TYPES = ["f4", "f8", "f2", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">f4", ">f8", ">i4", "<f4",
               "?", "O", "c8", "M8[s]", "V4"]
MEMORYVIEW_FORMATS = "bBhHiIlLqQfd?c"


# --- misbehaving elements -------------------------------------------------------------

class FloatSub(float):
    def __float__(self):  # never consulted: the value is read directly
        return 99.0


class IntSub(int):
    def __float__(self):
        return 7.0

    def __index__(self):
        return 3


class NarrowTypeError(TypeError):
    pass


class Number:
    """__float__ / __index__ per behaviour; a mutator changes its list once."""

    def __init__(self, behaviour, value):
        self.behaviour = behaviour
        self.value = value
        self.target = None
        self.done = False

    def _mutate(self):
        if self.done or self.target is None:
            return
        self.done = True
        op, n = self.value
        t = self.target
        if op == 0:
            t.extend([float(i) for i in range(n)])
        elif op == 1:
            del t[: n % (len(t) + 1)]
        elif op == 2:
            t.clear()
        elif op == 3:
            t.insert(0, float(n))
        elif op == 4 and t:
            t[-1] = "not a number"
        else:
            t.reverse()

    def __float__(self):
        b = self.behaviour
        if b == "float":
            return self.value
        if b == "value_error":
            raise ValueError("float refused")
        if b == "type_error":
            raise TypeError("float refused as type")
        if b == "type_error_sub":
            raise NarrowTypeError("subclass refused")
        if b == "returns_int":
            return 5
        if b == "returns_floatsub":
            return FloatSub(2.5)
        if b == "zero_division":
            return 1 / 0
        if b == "mutate":
            self._mutate()
            return 1.0
        raise AssertionError(b)


class IndexOnly:
    def __init__(self, behaviour, value):
        self.behaviour = behaviour
        self.value = value

    def __index__(self):
        if self.behaviour == "int":
            return self.value
        if self.behaviour == "raise":
            raise OverflowError("index refused")
        return 1.5  # not an int


def draw_element(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 17)
    if kind == 0:
        return ("float", fdp.ConsumeRegularFloat())
    if kind == 1:
        return ("float", fdp.PickValueInList(SPECIAL_FLOATS))
    if kind == 2:
        return ("int", fdp.PickValueInList(SPECIAL_INTS) * fdp.PickValueInList([1, -1]))
    if kind == 3:
        return ("int", fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 140)))
    if kind == 4:
        return ("floatsub", fdp.ConsumeFloat())
    if kind == 5:
        return ("intsub", fdp.ConsumeInt(4))
    if kind == 6:
        behaviour = fdp.PickValueInList(["float", "value_error", "type_error", "type_error_sub", "returns_int",
                                         "returns_floatsub", "zero_division"])
        return ("number", behaviour, fdp.ConsumeFloat())
    if kind == 7:
        return ("mutate", fdp.ConsumeIntInRange(0, 5), fdp.ConsumeIntInRange(0, 40))
    if kind == 8:
        return ("index", fdp.PickValueInList(["int", "raise", "nonint"]), fdp.PickValueInList(SPECIAL_INTS))
    if kind == 9:
        return ("str", fdp.ConsumeUnicodeNoSurrogates(3))
    if kind == 10:
        return ("none",)
    if kind == 11:
        return ("complex", fdp.ConsumeFloat())
    if kind == 12:
        return ("npscalar", fdp.PickValueInList(["f2", "f4", "f8", "i1", "u8", "i8", "?"]), fdp.ConsumeFloat())
    if kind == 13:
        return ("decimal", fdp.PickValueInList(["1.5", "-0", "NaN", "1e400", "-1e-400", "sNaN", "7"]))
    if kind == 14:
        return ("fraction", fdp.ConsumeInt(2), fdp.ConsumeIntInRange(1, 1000))
    if kind == 15 and depth == 0:
        return ("nested", draw_element(fdp, 1))
    return ("float", fdp.ConsumeFloat())


def make_element(recipe):
    kind = recipe[0]
    if kind in ("float", "int"):
        return recipe[1]
    if kind == "floatsub":
        return FloatSub(recipe[1])
    if kind == "intsub":
        return IntSub(recipe[1])
    if kind == "number":
        return Number(recipe[1], recipe[2])
    if kind == "mutate":
        return Number("mutate", (recipe[1], recipe[2]))
    if kind == "index":
        return IndexOnly(recipe[1], recipe[2])
    if kind == "str":
        return recipe[1]
    if kind == "none":
        return None
    if kind == "complex":
        return complex(recipe[1], 1.0)
    if kind == "npscalar":
        with np.errstate(all="ignore"):
            try:
                return np.array([recipe[2]]).astype(recipe[1])[0]
            except (ValueError, OverflowError):
                return np.float32(0.0)
    if kind == "decimal":
        return decimal.Decimal(recipe[1])
    if kind == "fraction":
        return fractions.Fraction(recipe[1], recipe[2])
    if kind == "nested":
        return [make_element(recipe[1])]
    raise AssertionError(kind)


# --- sequences -----------------------------------------------------------------------

class GetitemOnly:
    """Old-style sequence: __getitem__ until IndexError; __len__ per behaviour."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if self.length == "raise":
            raise RuntimeError("no length")
        if self.length == "negative":
            return -5
        if self.length == "float":
            return 2.5
        return self.length


class IterSeq:
    """A sequence whose __iter__ misbehaves."""

    def __init__(self, items, mode):
        self.items = items
        self.mode = mode

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        if self.mode == "raise":
            raise KeyError("no iteration")
        if self.mode == "not_iterator":
            return 42
        return self._gen()

    def _gen(self):
        yield from self.items
        if self.mode == "raise_midway":
            raise LookupError("midway")


class ListSub(list):
    def __len__(self):
        return 10 ** 30


class TupleSub(tuple):
    pass


def draw_numbers(fdp):
    n = fdp.ConsumeIntInRange(0, 300)
    pick = fdp.ConsumeIntInRange(0, 2)
    if pick == 0:
        return [fdp.ConsumeRegularFloat() for _ in range(n)]
    if pick == 1:
        return [fdp.PickValueInList(SPECIAL_FLOATS) for _ in range(n)]
    return [fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 9)) for _ in range(n)]


def draw_sequence(fdp):
    kind = fdp.ConsumeIntInRange(0, 16)
    if kind in (0, 1, 2, 3, 4):
        n = fdp.ConsumeIntInRange(0, 200)
        items = [draw_element(fdp) for _ in range(n)]
        return ("list", ("list", "tuple", "listsub", "tuplesub", "deque")[kind], items)
    if kind == 5:
        return ("getitem", [draw_element(fdp) for _ in range(fdp.ConsumeIntInRange(0, 150))],
                fdp.PickValueInList([0, 3, 1 << 62, sys.maxsize, "raise", "negative", "float"]))
    if kind == 6:
        return ("iterseq", [draw_element(fdp) for _ in range(fdp.ConsumeIntInRange(0, 150))],
                fdp.PickValueInList(["ok", "raise", "not_iterator", "raise_midway"]))
    if kind == 7:
        return ("range", fdp.ConsumeIntInRange(-300, 300), fdp.ConsumeIntInRange(-300, 300),
                fdp.PickValueInList([1, 2, 3, -1, -7]))
    if kind == 8:
        return ("bytes", fdp.PickValueInList(["bytes", "bytearray"]), fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300)))
    if kind == 9:
        return ("array", fdp.PickValueInList(list(ARRAY_CODES)), draw_numbers(fdp),
                fdp.PickValueInList([None, 2, -1, -3]))
    if kind == 10:
        size = fdp.ConsumeIntInRange(0, 600)
        return ("memoryview", fdp.ConsumeBytes(size), fdp.PickValueInList(list(MEMORYVIEW_FORMATS)),
                fdp.PickValueInList([None, 2, 3, -1, -2]), fdp.ConsumeBool())
    if kind == 11:
        return ("numpy", fdp.PickValueInList(NUMPY_TYPES), fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 1200)),
                fdp.PickValueInList([None, 2, 3, -1, -5]), fdp.ConsumeIntInRange(0, 3))
    if kind == 12:
        return ("numpy_values", fdp.PickValueInList(NUMPY_TYPES[:15]), draw_numbers(fdp),
                fdp.PickValueInList([None, 2, -1]))
    if kind == 13:
        return ("object", fdp.PickValueInList(["dict", "set", "generator", "int", "none", "float", "str",
                                               "strsub", "dictsub", "frozenset", "bytes_iter"]),
                fdp.ConsumeUnicode(6))
    return ("list", "list", [("float", x) for x in draw_numbers(fdp)])


class StrSub(str):
    pass


class DictSub(dict):
    def __getitem__(self, key):
        return 1.0


def make_sequence(recipe):
    kind = recipe[0]
    if kind == "list":
        items = [make_element(r) for r in recipe[2]]
        container = {"list": list, "tuple": tuple, "listsub": ListSub, "tuplesub": TupleSub,
                     "deque": collections.deque}[recipe[1]](items)
        if recipe[1] == "list":
            for item in items:
                if isinstance(item, Number) and item.behaviour == "mutate":
                    item.target = container
        return container
    if kind == "getitem":
        return GetitemOnly([make_element(r) for r in recipe[1]], recipe[2])
    if kind == "iterseq":
        return IterSeq([make_element(r) for r in recipe[1]], recipe[2])
    if kind == "range":
        return range(recipe[1], recipe[2], recipe[3])
    if kind == "bytes":
        return bytes(recipe[2]) if recipe[1] == "bytes" else bytearray(recipe[2])
    if kind == "array":
        code, numbers, step = recipe[1], recipe[2], recipe[3]
        try:
            a = array.array(code, numbers)
        except (OverflowError, TypeError):
            a = array.array(code)
        return a if step is None else memoryview(a)[::step]
    if kind == "memoryview":
        raw, fmt, step, readonly = recipe[1], recipe[2], recipe[3], recipe[4]
        view = memoryview(bytes(raw) if readonly else bytearray(raw))
        size = struct_size(fmt)
        view = view[: len(raw) // size * size].cast(fmt)
        return view if step is None else view[::step]
    if kind == "numpy":
        dtype, raw, step, shape = recipe[1], recipe[2], recipe[3], recipe[4]
        if dtype == "O":
            a = np.array(list(raw), dtype=object)
        else:
            size = np.dtype(dtype).itemsize
            a = np.frombuffer(raw[: len(raw) // size * size], dtype=dtype)
        if shape == 1 and a.size >= 4:
            a = a[: a.size // 2 * 2].reshape(-1, 2)
        elif shape == 2 and a.size:
            a = np.array(a[0])  # 0-d
        elif shape == 3:
            a = a.copy()  # writable, own memory
        return a if step is None or a.ndim != 1 else a[::step]
    if kind == "numpy_values":
        dtype, numbers, step = recipe[1], recipe[2], recipe[3]
        with np.errstate(all="ignore"):
            try:
                a = np.array(numbers, dtype=np.float64).astype(dtype)
            except (ValueError, OverflowError, TypeError):
                a = np.zeros(3, dtype=dtype)
        return a if step is None else a[::step]
    if kind == "object":
        which, text = recipe[1], recipe[2]
        return {"dict": lambda: {1: 2.0}, "set": lambda: {1.0, 2.0}, "generator": lambda: (x for x in [1.0]),
                "int": lambda: 5, "none": lambda: None, "float": lambda: 1.5, "str": lambda: text,
                "strsub": lambda: StrSub(text), "dictsub": lambda: DictSub(a=1), "frozenset": lambda: frozenset(),
                "bytes_iter": lambda: iter(b"ab")}[which]()
    raise AssertionError(kind)


def struct_size(fmt):
    return memoryview(b"\0" * 16).cast("B").cast(fmt).itemsize if fmt != "c" else 1


def draw_scalar(fdp, integral):
    if integral and fdp.ConsumeIntInRange(0, 3) > 0:
        return ("int", fdp.PickValueInList(SPECIAL_INTS) if fdp.ConsumeBool() else fdp.ConsumeInt(5))
    return draw_element(fdp, 1)


# --- the oracle ------------------------------------------------------------------------

def module_outcome(floats, threshold, anchor_id, by_keyword):
    try:
        if by_keyword:
            packet = qel.compress_sparse(anchor_id=anchor_id, threshold=threshold, floats=floats)
        else:
            packet = qel.compress_sparse(floats, threshold, anchor_id)
    except Exception as exc:  # noqa: BLE001 - compared below
        return ("error", type(exc), str(exc))
    assert type(packet) is qel.PyQelPacket
    return ("ok", ref.observation(packet))


def reference_outcome(floats, threshold, anchor_id):
    try:
        return ("ok", ref.compress_outcome(floats, threshold, anchor_id))
    except ref.Refused as refused:
        return ("error", refused.kind, refused.message)


USER_ERRORS = (NarrowTypeError,)


def check_error(outcome):
    if outcome[0] == "error":
        kind, message = outcome[1], outcome[2]
        assert kind in USER_ERRORS or kind.__module__ == "builtins", f"non-built-in error {kind!r}"
        assert message, f"{kind.__name__} without a message"


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    seq_recipe = draw_sequence(fdp)
    threshold_recipe = draw_scalar(fdp, False)
    anchor_recipe = draw_scalar(fdp, True)
    by_keyword = fdp.ConsumeBool()

    def build():
        return make_sequence(seq_recipe), make_element(threshold_recipe), make_element(anchor_recipe)

    with np.errstate(all="ignore"):
        got = module_outcome(*build(), by_keyword)
        want = reference_outcome(*build())
    assert got == want, f"recipe {seq_recipe!r} {threshold_recipe!r} {anchor_recipe!r}: got {got!r}, want {want!r}"
    check_error(got)

    # A buffer's values given as a plain list must compress identically.
    floats, threshold, anchor = build()
    if isinstance(floats, (bytes, bytearray, memoryview, array.array, np.ndarray)):
        try:
            as_list = list(floats)
        except Exception:  # noqa: BLE001 - e.g. a 0-d array or an unsupported memoryview format
            return
        with np.errstate(all="ignore"):
            listed = module_outcome(as_list, threshold, anchor, False)
        if got[0] == "ok" or listed[0] == "ok":
            assert listed == got, f"buffer {seq_recipe!r}: as buffer {got!r}, as list {listed!r}"
        else:
            # The same element's error; only the container's name may differ.
            assert listed[1] is got[1], f"buffer {seq_recipe!r}: as buffer {got!r}, as list {listed!r}"


if __name__ == "__main__":
    # Coverage of the harness's own branches (which kinds were built, which
    # outcomes met) is what guides the search: the native module is not
    # instrumented for coverage.
    for value in list(globals().values()):
        if callable(value) and getattr(value, "__module__", None) == __name__:
            if isinstance(value, type):
                for name, member in vars(value).items():
                    if callable(member) and hasattr(member, "__code__"):
                        setattr(value, name, atheris.instrument_func(member))
            elif hasattr(value, "__code__"):
                globals()[value.__name__] = atheris.instrument_func(value)
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

// Every text the module shows to Python or writes to standard error, in one
// place and in two parts.
//
// `fixed`: texts fixed by the module's interface (messages, docstrings, type
// and class names, internal-failure reports). Callers match on them, and the
// tests pin every one that a caller can bring about (the rest guard failures
// of the interpreter itself). They are not to be reworded, re-punctuated or
// "improved", not even where the style is odd ("ZERO-GIL", the full stop after
// "Slot ID out of bounds.").
//
// `own`: texts the module chose itself, where the interface leaves the wording
// to it: the binding layer's name, its names for Python's text and list types
// and its own explanatory messages. The tests pin these too, so a change here
// is a change of the module's behaviour, but the choice is ours.
#pragma once

#include <string_view>

namespace qel::py {

namespace fixed {

// --- Classes and the module function ---------------------------------------------------
inline constexpr char MODULE_NAME[] = "qel";
inline constexpr char PACKET_CLASS[] = "PyQelPacket";
inline constexpr char PACKET_TYPE[] = "builtins.PyQelPacket";
inline constexpr char PACKET_DOC[] = "Native Python Wrapper for QelPacket";
inline constexpr char DECOMPRESS_TO_NPU_DOC[] =
    "decompress_to_npu($self)\n--\n\nZero-GIL Hardware Decompression directly into a Python Float List";
inline constexpr char SLATE_CLASS[] = "PySharedSlate";
inline constexpr char SLATE_TYPE[] = "builtins.PySharedSlate";
inline constexpr char SLATE_DOC[] = "PySharedSlate(name)\n--\n\nNative Python Wrapper for Shared Slate";
inline constexpr char WRITE_SLOT_DOC[] = "write_slot($self, slot_id, packet)\n--\n\nWrites packet with ZERO-GIL overhead!";
inline constexpr char WAIT_FOR_SLOT_DOC[] =
    "wait_for_slot($self, slot_id, last_seen_version)\n--\n\nWaits for slot with ZERO-GIL overhead! "
    "(Python sleeps while the native code waits)";
inline constexpr char COMPRESS_SPARSE_DOC[] =
    "compress_sparse(floats, threshold, anchor_id)\n--\n\nNative High-Speed Sparse Compression Function";
// The getters' docstrings are empty.
inline constexpr char GETTER_DOC[] = "";

// --- Argument binding: "NAME() takes 2 positional arguments but 3 were given" and so on -----
inline constexpr std::string_view TAKES = " takes ";
inline constexpr std::string_view POSITIONAL_ARGUMENTS_BUT = " positional arguments but ";
inline constexpr std::string_view WAS_GIVEN = " was given";
inline constexpr std::string_view WERE_GIVEN = " were given";
inline constexpr std::string_view UNEXPECTED_KEYWORD = " got an unexpected keyword argument '";
inline constexpr std::string_view MULTIPLE_VALUES = " got multiple values for argument '";
inline constexpr std::string_view MISSING = " missing ";
inline constexpr std::string_view REQUIRED_POSITIONAL = " required positional ";
inline constexpr std::string_view ARGUMENT = "argument";
inline constexpr std::string_view ARGUMENTS = "arguments";
// Joining the missing names: 'a' and 'b'; 'a', 'b', and 'c'.
inline constexpr std::string_view AND_OF_TWO = " and ";
inline constexpr std::string_view COMMA = ", ";
inline constexpr std::string_view COMMA_AND = ", and ";

// --- Conversions and their naming ------------------------------------------------------------
// "argument 'NAME': " before a conversion's TypeError.
inline constexpr std::string_view ARGUMENT_NAMED = "argument '";
inline constexpr std::string_view ARGUMENT_NAMED_END = "': ";
// "'TYPE' object cannot be converted to 'EXPECTED'"
inline constexpr std::string_view CANNOT_BE_CONVERTED = "' object cannot be converted to '";
inline constexpr std::string_view UNKNOWN_TYPE_NAME = "<failed to extract type name>";
// "<unprintable TYPE object>" where str() of an object raised.
inline constexpr std::string_view UNPRINTABLE = "<unprintable ";
inline constexpr std::string_view UNPRINTABLE_END = " object>";
inline constexpr std::string_view SEQUENCE_TYPE_NAME = "Sequence";
inline constexpr std::string_view OUT_OF_RANGE = "out of range integral type conversion attempted";

// --- Receiver access, raising, construction ---------------------------------------------------
inline constexpr std::string_view ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";
inline constexpr std::string_view ALREADY_BORROWED = "Already borrowed";
inline constexpr char NO_ERROR_SET[] = "attempted to fetch exception but none was set";
inline constexpr std::string_view CLASS_INITIALISATION_FAILED = "An error occurred while initializing class ";
inline constexpr std::string_view NO_CONSTRUCTOR = "No constructor defined for ";
inline constexpr std::string_view UNKNOWN_CLASS_NAME = "<unknown>";
// Follows the binding layer's name and a space.
inline constexpr std::string_view INITIALISED_TWICE =
    "modules compiled for CPython 3.8 or older may only be initialized once per interpreter process";

// --- The slate ----------------------------------------------------------------------------------
inline constexpr std::string_view SLATE_CREATION_FAILED = "Failed to initialize Shared Memory Slate.";
inline constexpr std::string_view SLOT_OUT_OF_BOUNDS = "Slot ID out of bounds.";

// --- Internal-failure reports (standard error) --------------------------------------------------
inline constexpr std::string_view API_CALL_FAILED = "Python API call failed";
inline constexpr std::string_view TYPE_OBJECT_FAILED = "failed to create type object for ";
inline constexpr std::string_view APPEND_TO_ALL_FAILED = "could not append __name__ to __all__";

}  // namespace fixed

namespace own {

// The binding layer's name: it begins the module docstring and the message of
// a second initialisation.
inline constexpr std::string_view BINDING_LAYER = "qelbind";
// Between the layer's name and version and the end of the module docstring.
inline constexpr std::string_view MODULE_DOC_END = ": native entry point of the qel module";
// Expected-type names of type-test failures for Python's str and list.
inline constexpr std::string_view TEXT_TYPE_NAME = "PyString";
inline constexpr std::string_view LIST_TYPE_NAME = "PyList";
inline constexpr std::string_view STR_IS_NOT_FLOATS =
    "'str' cannot be extracted into a list of floats; pass a sequence of numbers such as a list or tuple";
// "slate name must not contain a NUL character (found one at byte N); ..."
inline constexpr std::string_view NUL_IN_NAME = "slate name must not contain a NUL character (found one at byte ";
inline constexpr std::string_view NUL_IN_NAME_END = "); pass a str without '\\x00'";
// Internal-failure report when a packet cannot be allocated, and its reasons.
inline constexpr std::string_view PACKET_ALLOCATION_FAILED = "unexpected error result while allocating PyQelPacket: ";
inline constexpr std::string_view NO_ERROR_PENDING = "no error set";
inline constexpr std::string_view UNKNOWN_ERROR = "unknown error";
// Stands in for a type name that cannot be read in "<unprintable ? object>".
inline constexpr std::string_view UNREADABLE_NAME = "?";

}  // namespace own

}  // namespace qel::py

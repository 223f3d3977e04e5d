// Argument conversion and error raising shared by the parts of the extension. Every converter
// names the argument in its TypeError or ValueError, so a caller sees which one was wrong.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel_py {

namespace py = pybind11;

// An argument as help() and the signature show it: the real type it takes, while the object
// itself reaches the converters below untouched, so that their errors name the argument.
// Name gives the type's text.
template <class Name>
struct typed_arg {
    py::handle obj;
    operator py::handle() const { return obj; }
    PyObject *ptr() const { return obj.ptr(); }
    bool is_none() const { return obj.is_none(); }
};

#define TESSEL_PY_ARG_TYPE(alias, text)                                                   \
    struct alias##_name {                                                                 \
        static constexpr auto name = py::detail::const_name(text);                        \
    };                                                                                    \
    using alias = typed_arg<alias##_name>
TESSEL_PY_ARG_TYPE(buffer_arg, "bytes | bytearray | memoryview");
TESSEL_PY_ARG_TYPE(opt_buffer_arg, "bytes | bytearray | memoryview | None");
TESSEL_PY_ARG_TYPE(integer_arg, "int");
TESSEL_PY_ARG_TYPE(str_arg, "str");
TESSEL_PY_ARG_TYPE(text_or_bytes_arg, "str | bytes | bytearray | memoryview");
TESSEL_PY_ARG_TYPE(ints_arg, "collections.abc.Sequence[int]");
TESSEL_PY_ARG_TYPE(rois_seq_arg, "collections.abc.Sequence[tuple[int, int, int, int]]");
TESSEL_PY_ARG_TYPE(state_arg, "dict[int, int] | None");
#undef TESSEL_PY_ARG_TYPE

// Raises TypeError or ValueError with the message (a Python exception, then unwinds).
[[noreturn]] void raise_type_error(const std::string &message);
[[noreturn]] void raise_value_error(const std::string &message);

// Raises the tessel error class `name` (tessel._errors) with a message and the SDK status.
[[noreturn]] void raise_error(const char *name, const std::string &message, int32_t status);

// An instance of a result type of tessel._types (named tuples and enums), made from args.
py::object make_result(const char *name, const py::tuple &args);

// A read-only view of a bytes-like argument (bytes, bytearray, memoryview, array): the buffer
// stays exported, so it cannot be resized or freed, for the life of the view. A str, or an
// object without the buffer protocol, raises TypeError naming the argument.
class byte_view {
public:
    byte_view(py::handle obj, const char *name, bool writable = false);
    ~byte_view();
    byte_view(const byte_view &) = delete;
    byte_view &operator=(const byte_view &) = delete;

    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    uint8_t *mutable_data() const { return static_cast<uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// True when obj exports a writable buffer (bytearray, writable memoryview or array).
bool is_writable_buffer(py::handle obj);

// An integer argument (int, bool or anything with __index__) within lo..hi; TypeError for
// other types, ValueError naming the argument and the range otherwise.
int64_t int_arg(py::handle obj, const char *name, int64_t lo, int64_t hi);

// A str argument that parse (string -> optional value) accepts; TypeError for other types,
// ValueError listing the choices otherwise. Neither message repeats the value: an argument given
// in the wrong place may be a key.
template <class Parse>
auto choice_arg(py::handle obj, const char *name, const char *choices, Parse parse) {
    if (!PyUnicode_Check(obj.ptr())) {
        raise_type_error(std::string(name) + " must be str (" + choices + ")");
    }
    const std::string text = obj.cast<std::string>();
    const auto value = parse(text);
    if (!value) raise_value_error(std::string(name) + " must be " + choices);
    return *value;
}

// A key of exactly n bytes; None gives no key when allow_none. An all-zero key is refused
// when the module treats it as no key (refuse_zero).
std::optional<std::vector<uint8_t>> key_arg(py::handle obj, const char *name, std::size_t n,
                                            bool allow_none, bool refuse_zero);

// Text as bytes: a str (encoded as UTF-8) or a bytes-like object.
std::string text_arg(py::handle obj, const char *name);

// A sequence of integers (list, tuple, range, numpy array...) as signed 32-bit readings.
std::vector<int32_t> int32_series_arg(py::handle obj, const char *name);

// A new bytes object of n bytes whose contents the caller fills before handing it out.
py::bytes new_bytes(std::size_t n);
inline uint8_t *bytes_data(py::bytes &b) {
    return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(b.ptr()));
}
// Shrinks a bytes object made by new_bytes (still unshared) to n bytes.
void shrink_bytes(py::bytes &b, std::size_t n);

// Registration of each part of the module.
void register_engine(py::module_ &m);
void register_fec(py::module_ &m);
void register_beacon(py::module_ &m);
void register_gates(py::module_ &m);
void register_link(py::module_ &m);

}  // namespace tessel_py

namespace pybind11::detail {
// Takes any object for a typed_arg; the converters of tessel_py check it.
template <class Name>
struct type_caster<tessel_py::typed_arg<Name>> {
    PYBIND11_TYPE_CASTER(tessel_py::typed_arg<Name>, Name::name);
    bool load(handle src, bool) {
        value.obj = src;
        return static_cast<bool>(src);
    }
    static handle cast(const tessel_py::typed_arg<Name> &v, return_value_policy, handle) {
        return v.obj.inc_ref();
    }
};
}  // namespace pybind11::detail

/*
 * Converts Python arguments into C++ values for the extension, and raises Python exceptions when
 * they do not fit. Each raise helper sets the Python error indicator and then throws
 * py::error_already_set, so pybind11 passes that exception back to the caller. byte_view holds an
 * exported buffer until it is destroyed. The key and text converters build on it, and the series
 * converter builds on int_arg. new_bytes and shrink_bytes let a caller fill a bytes object in
 * place, then cut it to the length actually written.
 */
#include "args.h"

#include <algorithm>
#include <limits>

namespace tessel_py {

namespace {

// A class of the pure-Python part of the package (errors, named tuples, enums).
py::object attr_of(const char *module, const char *name) {
    // Imports the module on each call; after the first import, Python's module cache makes this a
    // lookup.
    return py::module_::import(module).attr(name);
}

std::string type_name(py::handle obj) {
    // The name of obj's type, such as "str" or "list", used in the messages below.
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

}  // namespace

void raise_type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// Calls the tessel._errors class with the message and status as its two arguments, then sets that
// instance as the pending exception. Python then sees the object that carries the status, not a
// fresh one.
void raise_error(const char *name, const std::string &message, int32_t status) {
    py::object cls = attr_of("tessel._errors", name);
    py::object exc = cls(message, status);
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

py::object make_result(const char *name, const py::tuple &args) {
    return attr_of("tessel._types", name)(*args);
}

byte_view::byte_view(py::handle obj, const char *name, bool writable) {
    // str is checked first so its message can suggest encoding it, rather than only naming the
    // type.
    if (PyUnicode_Check(obj.ptr())) {
        raise_type_error(std::string(name) + " must be a bytes-like object, not str (encode it)");
    }
    const int flags = writable ? PyBUF_WRITABLE : PyBUF_SIMPLE;
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
        // Clears the buffer error so the TypeError raised next takes its place and names the
        // argument.
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be a bytes-like object, not " +
                         type_name(obj));
    }
}

// If the constructor threw, no destructor runs, so only a buffer that was obtained is released
// here.
byte_view::~byte_view() { PyBuffer_Release(&view_); }

bool is_writable_buffer(py::handle obj) {
    if (!PyObject_CheckBuffer(obj.ptr()) || PyUnicode_Check(obj.ptr())) return false;
    Py_buffer v;
    // The writable buffer is only a probe. Its error is cleared, so a read-only object returns
    // false with no pending exception.
    if (PyObject_GetBuffer(obj.ptr(), &v, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return false;
    }
    PyBuffer_Release(&v);
    return true;
}

int64_t int_arg(py::handle obj, const char *name, int64_t lo, int64_t hi) {
    // PyNumber_Index accepts int, bool and any object with __index__, and refuses float, so 3.0
    // raises TypeError.
    PyObject *index = PyNumber_Index(obj.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be an integer, not " + type_name(obj));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // The value is shown only when it fits 64 bits: a number that large may be a key passed
    // in the wrong place, and no error shows a key.
    if (overflow != 0) {
        raise_value_error(std::string(name) + " must be " + std::to_string(lo) + " to " +
                          std::to_string(hi));
    }
    // Example: lo 0, hi 255 and v 300 give "name must be 0 to 255, not 300".
    if (v < lo || v > hi) {
        raise_value_error(std::string(name) + " must be " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not " + std::to_string(v));
    }
    return static_cast<int64_t>(v);
}

std::optional<std::vector<uint8_t>> key_arg(py::handle obj, const char *name, std::size_t n,
                                            bool allow_none, bool refuse_zero) {
    // None is checked before any buffer is taken. With allow_none it means no key; otherwise the
    // message names the size expected.
    if (obj.is_none()) {
        if (allow_none) return std::nullopt;
        raise_type_error(std::string(name) + " must be a bytes-like object of " +
                         std::to_string(n) + " bytes, not None");
    }
    byte_view v(obj, name);
    if (v.size() != n) {
        raise_value_error(std::string(name) + " must be " + std::to_string(n) + " bytes, not " +
                          std::to_string(v.size()));
    }
    // The bytes are copied out so the key outlives the view, whose buffer is released when this
    // function returns.
    std::vector<uint8_t> key(v.data(), v.data() + n);
    if (refuse_zero && std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
        raise_value_error(std::string(name) + " must not be all zero (that means no key)");
    }
    return key;
}

std::string text_arg(py::handle obj, const char *name) {
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t len = 0;
        // Passing len keeps embedded NUL characters. Strings holding lone surrogates have no UTF-8
        // form and fail here.
        const char *utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
        if (utf8 == nullptr) {
            PyErr_Clear();
            raise_value_error(std::string(name) + " cannot be encoded as UTF-8");
        }
        return std::string(utf8, static_cast<std::size_t>(len));
    }
    if (!PyObject_CheckBuffer(obj.ptr())) {
        raise_type_error(std::string(name) + " must be str or a bytes-like object, not " +
                         type_name(obj));
    }
    byte_view v(obj, name);
    return std::string(reinterpret_cast<const char *>(v.data()), v.size());
}

std::vector<int32_t> int32_series_arg(py::handle obj, const char *name) {
    // str and bytes are sequences too, so they are refused by name before PySequence_Fast would
    // accept them and turn characters or byte values into readings.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
        raise_type_error(std::string(name) + " must be a sequence of integers, not " +
                         type_name(obj));
    }
    // Returns a list or tuple as it is, or a new list built from any other iterable. The empty
    // message is replaced by the TypeError below.
    PyObject *seq = PySequence_Fast(obj.ptr(), "");
    if (seq == nullptr) {
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be a sequence of integers, not " +
                         type_name(obj));
    }
    // Owns the new reference, so it is released even when int_arg raises for an item.
    py::object owner = py::reinterpret_steal<py::object>(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    std::vector<int32_t> out(static_cast<std::size_t>(n));
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each item is named with its index, such as "name[3]", so an error points at the element.
        const std::string item = std::string(name) + "[" + std::to_string(i) + "]";
        out[static_cast<std::size_t>(i)] =
            static_cast<int32_t>(int_arg(PySequence_Fast_GET_ITEM(seq, i), item.c_str(), lo, hi));
    }
    return out;
}

py::bytes new_bytes(std::size_t n) {
    // A null source leaves the contents uninitialised, so every byte must be written before Python
    // sees the object.
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

void shrink_bytes(py::bytes &b, std::size_t n) {
    // release() hands the reference to _PyBytes_Resize, which may move the object and replace raw.
    // On failure raw is freed and set to null, and b stays empty.
    PyObject *raw = b.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    b = py::reinterpret_steal<py::bytes>(raw);
}

}  // namespace tessel_py

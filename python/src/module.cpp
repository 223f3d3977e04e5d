// The extension module tessel._tessel. The package tessel re-exports it; see tessel/__init__.py.
#include "args.h"

PYBIND11_MODULE(_tessel, m) {
    m.doc() = "The Corvane Tessel SDK for Python (compiled part).";
    tessel_py::register_engine(m);
    tessel_py::register_fec(m);
    tessel_py::register_beacon(m);
    tessel_py::register_gates(m);
    tessel_py::register_link(m);
}

// Ordinary Python classes made from C++ (as `type(name, bases, namespace)`
// makes them), the wrappers their namespaces use, and calls along a class's
// chain of bases.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace veltrax::support {

namespace nb = nanobind;

// Creates an ordinary Python class, as `type(name, bases, namespace)` does,
// with __module__ and __qualname__ set so that pickle finds it. `doc` becomes
// the class's documentation; begin it with "Name(params)\n--\n\n" to give
// the class a signature that inspect can read (__doc__ then holds only the
// text after that block). Also names `module` as the one this module's log
// records name (set_log_module).
nb::object make_class(nb::handle module, const char *name, nb::tuple bases, nb::dict ns,
                      const char *doc = nullptr);

// `classmethod(f)` and `staticmethod(f)`.
nb::object classmethod(nb::handle f);
nb::object staticmethod(nb::handle f);

// `super(cls, args[0]).<name>(*args[1:])`. When the attribute found after
// `cls` in the instance's chain of bases is a function or a method
// descriptor it is called straight with the instance first, with no bound
// method or super object made: a thread ended at interpreter exit inside
// that call then leaves nothing behind whose release would free an object
// without the interpreter lock. Otherwise it goes through super().
nb::object call_super_method(nb::handle cls, PyObject *name, PyObject *const *args, size_t nargs);

// Imports `module` and returns its attribute `name`.
nb::object import_attr(const char *module, const char *name);

}  // namespace veltrax::support

// What both process engine modules bind at init: the module-level names that
// the child's and the parent's code read at call time, the wrapper and
// restore functions of the wire, and the _PipeQueue class.

#include "support/classes.h"
#include "support/engine/process/internal.h"
#include "support/engine/registry.h"

namespace veltrax::engine::process {

// Fills an engine module's namespace once, at init. Imported names come first, then the two tuple
// subclasses and the functions that carry items through pickle, then the queue class and the inner
// engine. A step that fails throws, leaving the names already set in place.
void install(nb::module_ &m, const char *inner_module, const char *inner_engine) {
    init_engine_module(m, kImportNodeStatus | kImportTreeNode);
    m.attr("os") = nb::module_::import_("os");
    m.attr("time") = nb::module_::import_("time");
    m.attr("multiprocessing") = nb::module_::import_("multiprocessing");
    // ForkingPickler adds the reducers multiprocessing registers to the standard ones; its output
    // is ordinary pickle data, so pickle.loads can read it.
    nb::object pickler = support::import_attr("multiprocessing.reduction", "ForkingPickler");
    m.attr("_dumps") = pickler.attr("dumps");
    m.attr("_loads") = support::import_attr("pickle", "loads");
    m.attr("_RLock") = support::import_attr("threading", "RLock");
    init_registry();

    nb::dict ns;
    ns["__slots__"] = nb::tuple();
    nb::object reduce = nb::steal(PyCFunction_New(&pickled_reduce_def, nullptr));
    if (!reduce.is_valid()) throw nb::python_error();
    // A builtin function does not bind to instances; without this wrapper, __reduce__ would be
    // called without the item.
    nb::object bound = nb::steal(PyInstanceMethod_New(reduce.ptr()));
    if (!bound.is_valid()) throw nb::python_error();
    ns["__reduce__"] = bound;
    nb::handle tuple_type = (PyObject *) &PyTuple_Type;
    m.attr("_Pickled") = support::make_class(m, "_Pickled", nb::make_tuple(tuple_type), ns,
                                             "An item pickled by its sender.");
    // Without empty __slots__, instances have a __dict__, which leaves room for the `sequence`
    // attribute that judge reads.
    m.attr("_Reply") = support::make_class(m, "_Reply", nb::make_tuple(tuple_type), nb::dict(),
                                           "A reply, with its command's sequence number.");
    m.attr("_sequence") = nb::none();
    m.attr("_undelivered") = nb::none();
    for (PyMethodDef *def : {&restore_command_def, &restore_reply_def}) {
        // Pickle refers to a function by module and name, so __module__ and the attribute set
        // below must agree.
        nb::object f = nb::steal(PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
        if (!f.is_valid()) throw nb::python_error();
        m.attr(def->ml_name) = f;
    }

    define_pipe_queue(m, nb::borrow<nb::dict>(m.attr("__dict__")));
    m.attr(inner_engine) = support::import_attr(inner_module, inner_engine);
}

}  // namespace veltrax::engine::process

/*
 * Runs nodes whose behaviour is a Python callable, turning the returned object into a Status and a
 * bad or missing result into an error.
 */
#include "core/pynodes.h"

#include "core/convert.h"
#include "core/error.h"

namespace veltrax::core {

PyObject *g_status_objects[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
uint64_t g_python_ticks = 0;

void bad_tick_result(const Node &node, PyObject *r) {
    // Describe r before releasing it, as the release may free it; raise_error does not return, so
    // the release must precede that.
    std::string what = describe_value(r);
    std::string msg = node.describe() + ": the tick returned " + what +
                      ", expected NodeStatus.SUCCESS, FAILURE, RUNNING or SKIPPED";
    Py_DECREF(r);
    raise_error(ErrorType::Type, msg);
}

void tick_call_failed() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError,
                        "a tick function returned no result and raised no exception");
    propagate_python_error();
}

Status PyClassNode::tick() {
    // Its class's _from_tree is still running (and ticking its own node).
    if (!tick_fn) tick_runtime_error("ticked before _from_tree returned its tick function");
    ++g_python_ticks;
    PyObject *r = call_tick(tick_fn, static_cast<PyObject *>(info_->py_handle));
    Status s = status_from_result(*this, r);
    // Reached only with a valid status; otherwise bad_tick_result has already released r.
    Py_DECREF(r);
    if (is_completed(s)) {
        // Children still RUNNING when this node completes are halted, while a RUNNING result
        // leaves them alone.
        for (uint32_t i = 0; i < child_count_; ++i)
            if (children_[i]->status() == Status::Running) children_[i]->halt_and_reset();
    }
    return s;
}

void PyClassNode::on_halt() {
    // The status must still be RUNNING here, or halt_fn is skipped.
    if (*status_ != Status::Running || !halt_fn) return;
    PyObject *r = PyObject_CallNoArgs(halt_fn);
    if (!r) propagate_python_error();
    Py_DECREF(r);
}

}  // namespace veltrax::core

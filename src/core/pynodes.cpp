#include "core/pynodes.h"

#include <nanobind/nanobind.h>

#include "core/convert.h"

namespace nb = nanobind;

namespace veltrax::core {

PyObject *g_status_objects[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

Status status_from_result(const Node &node, PyObject *r) {
    if (r == g_status_objects[int(Status::Success)]) return Status::Success;
    if (r == g_status_objects[int(Status::Failure)]) return Status::Failure;
    if (r == g_status_objects[int(Status::Running)]) return Status::Running;
    if (r == g_status_objects[int(Status::Skipped)]) return Status::Skipped;
    std::string what = describe_value(r);
    std::string msg = node.describe() + ": the tick returned " + what +
                      ", expected NodeStatus.SUCCESS, FAILURE, RUNNING or SKIPPED";
    Py_DECREF(r);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw nb::python_error();
}

static inline PyObject *call1(PyObject *fn, PyObject *arg) {
    PyObject *args[2] = {nullptr, arg};
    return PyObject_Vectorcall(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

Status PyActionNode::tick() {
    PyObject *r = call1(tick_fn, static_cast<PyObject *>(info_->py_handle));
    if (!r) throw nb::python_error();
    Status s = status_from_result(*this, r);
    Py_DECREF(r);
    return s;
}

Status PyClassNode::tick() {
    // Its class's _from_tree is still running (and ticking its own node).
    if (!tick_fn) tick_runtime_error("ticked before _from_tree returned its tick function");
    PyObject *r = call1(tick_fn, static_cast<PyObject *>(info_->py_handle));
    if (!r) throw nb::python_error();
    Status s = status_from_result(*this, r);
    Py_DECREF(r);
    if (is_completed(s)) {
        for (uint32_t i = 0; i < child_count_; ++i)
            if (children_[i]->status() == Status::Running) children_[i]->halt_and_reset();
    }
    return s;
}

void PyClassNode::on_halt() {
    if (status_ != Status::Running || !halt_fn) return;
    PyObject *r = PyObject_CallNoArgs(halt_fn);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace veltrax::core

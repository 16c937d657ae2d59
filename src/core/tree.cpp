#include "core/tree.h"

#include <nanobind/nanobind.h>

#include "support/handover.h"

namespace nb = nanobind;

namespace veltrax::core {

TreeCore::~TreeCore() {
    // Python references first (nodes may release objects whose destructors
    // still look at blackboards), then nodes, then blackboards.
    if (attached) do_detach();
    nodes.clear();
    infos.clear();
    blackboards.clear();
}

TreeCore::Use::Use(TreeCore &tree) : t(tree) {
    if (!t.attached) {
        PyErr_SetString(PyExc_RuntimeError, "this tree has been dropped; its nodes can no longer be ticked");
        throw nb::python_error();
    }
    unsigned long me = PyThread_get_thread_ident();
    if (t.busy > 0 && t.owner != me) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this tree is being ticked or reset by another thread; a tree is used by one thread at a time");
        throw nb::python_error();
    }
    t.owner = me;
    ++t.busy;
}

TreeCore::Use::~Use() {
    if (--t.busy == 0 && t.detach_pending) t.do_detach();
}

Status TreeCore::tick_once() {
    Use use(*this);
    // Passes from the root until no live yield request remains. A loop the
    // document asks for (a count of -1) may go on for ever: it answers
    // Ctrl-C and lets other threads run as a Python loop would.
    ctx.start_pass();
    Status s = root->execute();
    if (s == Status::Running && ctx.yielded()) {
        support::InterpreterHandOver hand_over;
        do {
            if (!hand_over.step()) throw nb::python_error();
            ctx.start_pass();
            s = root->execute();
        } while (s == Status::Running && ctx.yielded());
    }
    if (is_completed(s)) root->reset();
    last = s;
    return s;
}

void TreeCore::reset_all() {
    Use use(*this);
    root->halt();
    for (auto &n : nodes) n->halt();
    root->reset();
    last = Status::Idle;
}

int TreeCore::traverse(visitproc visit, void *arg) const {
    if (!attached) return 0;
    for (auto &n : nodes) {
        PyObject *h = static_cast<PyObject *>(n->info().py_handle);
        Py_VISIT(h);
    }
    for (PyRefHolder *p : py_nodes) {
        int r = p->traverse_py(visit, arg);
        if (r) return r;
    }
    for (auto &b : blackboards) {
        int r = b->traverse(visit, arg);
        if (r) return r;
    }
    return 0;
}

void TreeCore::detach() {
    if (!attached) return;
    if (busy > 0) {
        detach_pending = true;
        return;
    }
    do_detach();
}

void TreeCore::do_detach() {
    attached = false;
    detach_pending = false;
    // Take every reference out of the tree before releasing any of them:
    // a destructor run by a release may look at the tree again.
    std::vector<PyObject *> drop;
    drop.reserve(nodes.size());
    for (auto &n : nodes) {
        NodeInfo &info = n->info();
        if (info.py_handle) drop.push_back(static_cast<PyObject *>(info.py_handle));
        info.py_handle = nullptr;
    }
    for (PyRefHolder *p : py_nodes) p->clear_py();
    for (auto &b : blackboards) b->clear_values();
    for (PyObject *o : drop) Py_DECREF(o);
}

}  // namespace veltrax::core

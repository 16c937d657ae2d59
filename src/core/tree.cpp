#include "core/tree.h"

#include "core/error.h"
#include "support/handover.h"

namespace veltrax::core {

TreeCore::~TreeCore() {
    // Python references first (nodes may release objects whose destructors
    // still look at blackboards), then nodes, then blackboards.
    if (attached) do_detach();
    // Only the nodes whose destructors do something are visited (the arenas
    // then free their blocks; the NodeInfo records need no destruction).
    for (Node *n : to_destroy) n->~Node();
    nodes.clear();
    blackboards.clear();
}

TreeCore::Use::Use(TreeCore &tree) : t(tree) {
    if (!t.attached) {
        raise_error(ErrorType::Runtime,
                    "this tree has been dropped; its nodes can no longer be ticked");
    }
    unsigned long me = PyThread_get_thread_ident();
    if (t.busy > 0 && t.owner != me) {
        raise_error(ErrorType::Runtime,
                    "this tree is being ticked or reset by another thread; a tree is used by one "
                    "thread at a time");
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
    ctx.start_tick();
    Status s = root->execute();
    if (s == Status::Running && ctx.yielded()) {
        support::InterpreterHandOver hand_over;
        do {
            if (!hand_over.step()) propagate_python_error();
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
    for (PyObject *h : tracked_handles) Py_VISIT(h);
    for (PyObject *c : callables) Py_VISIT(c);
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
    // a destructor run by a release may look at the tree again (and finds
    // it detached: NodeInfo::py_handle is no longer read).
    std::vector<PyObject *> drop;
    drop.swap(handles);
    for (PyRefHolder *p : py_nodes) p->clear_py();
    tracked_handles.clear();
    std::vector<PyObject *> fns;
    fns.swap(callables);
    for (auto &b : blackboards) b->clear_values();
    for (PyObject *o : drop) Py_DECREF(o);
    for (PyObject *o : fns) Py_DECREF(o);
}

}  // namespace veltrax::core

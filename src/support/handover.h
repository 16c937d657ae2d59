// Long C++ loops that run while holding the interpreter lock: giving other
// threads their turn the way a loop written in Python does, and answering
// Ctrl-C.
//
// A thread waiting for the interpreter lock asks the holder to hand it over
// only after it has waited one whole switch interval (sys.getswitchinterval())
// without being woken. Every release of the lock wakes it, and it then starts
// a new interval; a loop that releases and at once retakes the lock more often
// than that keeps resetting the wait, so the waiter never asks and starves.
// A loop therefore keeps the lock and releases it only after two switch
// intervals: by then the waiter has asked, and the release hands over for real
// (the interpreter makes the releasing thread wait until the other one holds
// the lock). When the loop runs Python code, the interpreter honours the
// request there even sooner, exactly as in a loop written in Python.
//
// Header only: used by the core library and by the engine modules alike.
#pragma once

#include <Python.h>

#include <chrono>

namespace veltrax::support {

class InterpreterHandOver {
public:
    // Call once per iteration of the loop, holding the GIL. Returns false when
    // a signal handler raised (Ctrl-C): the Python error is set and the loop
    // must end by propagating it.
    [[nodiscard]] bool step() {
        if (++calls_ < kStride) return true;
        calls_ = 0;
        if (PyErr_CheckSignals() != 0) return false;
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            interval_ = switch_interval();
            last_ = now;
            return true;
        }
        if (now - last_ < 2 * interval_) return true;
        PyThreadState *state = PyEval_SaveThread();
        PyEval_RestoreThread(state);
        last_ = Clock::now();
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Iterations between two looks at the clock and the signal flag.
    static constexpr unsigned kStride = 8;

    // sys.getswitchinterval(), read once per loop; 5 ms if it cannot be read.
    static Clock::duration switch_interval() {
        double seconds = 0.005;
        if (PyObject *fn = PySys_GetObject("getswitchinterval")) {   // borrowed
            if (PyObject *r = PyObject_CallNoArgs(fn)) {
                double v = PyFloat_AsDouble(r);
                Py_DECREF(r);
                if (v > 0) seconds = v;
            }
            if (PyErr_Occurred()) PyErr_Clear();
        }
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    unsigned calls_ = 0;
    bool started_ = false;
    Clock::duration interval_{};
    Clock::time_point last_{};
};

}  // namespace veltrax::support

// Logging through loguru: each record names the module that logs, as its
// function the operation running on this thread (the method being called),
// and as its file the module's own.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace veltrax::support {

namespace nb = nanobind;

// Levels of loguru's logger.
enum class Level { Debug, Info, Warning, Error };

// Logs one finished text through loguru's `logger` (never with format
// arguments, so braces in the text are kept as they are). The record names
// this module (see set_log_module), as its function the operation running
// on this thread (the method being called, see OperationScope), and as its
// file this module's own (its `__file__`, line 1).
void log(Level level, const std::string &text);

// The same, naming `operation` as the record's function.
void log(Level level, const char *operation, const std::string &text);

// The same with the text as a ready Python str (borrowed).
void log(Level level, nb::handle text);

// Sets, once, the module that this module's log records name: its
// `__name__` ("veltrax.engine.serial_engine"), so that
// logger.disable("veltrax") and a sink filtered on "veltrax" reach them, and
// its `__file__`. Call it at module init before anything logs; make_class
// calls it too.
void set_log_module(nb::handle module);

// The choices of this process's loguru logger on which veltrax records to
// let through (logger.disable / logger.enable on "veltrax" and the names
// under it), as steps that make the same choices in another process:
// a list of (name, enabled) pairs, to apply in order, beginning with
// "veltrax" itself. None when this loguru keeps them where they cannot be
// read.
nb::object log_activation();

// Applies steps made by log_activation (None: nothing): every veltrax record
// is then let through or not as in the process that made them, whatever was
// chosen here before; records of other names are left as they were.
void apply_log_activation(nb::handle steps);

// Logs `message` at error level, then raises `exc_type(message)`.
[[noreturn]] void log_and_raise(PyObject *exc_type, const std::string &message);

// ---------------------------------------------------------------- operations

// The name of the operation running on this thread (the method being called
// through native dispatch), or null; logging names it as the function.
const char *current_operation();

// Sets the current operation for a scope and puts the previous one back.
class OperationScope {
public:
    explicit OperationScope(const char *name);
    ~OperationScope();
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    const char *previous_;
};

}  // namespace veltrax::support

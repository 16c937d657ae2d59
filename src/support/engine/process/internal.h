// Private declarations shared by the parts of the process engines' support
// (process/wire.cpp, child.cpp, parent.cpp and install.cpp); the interface is
// support/engine/process.h.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "support/engine/process.h"
#include "support/objects.h"
#include "support/text.h"

// Hidden: these are no part of the support library's interface.
#pragma GCC visibility push(hidden)

namespace veltrax::engine::process {

using support::truthy;
using support::unpack_three;

// Pause of both sides' polling.
constexpr double kPollPause = 0.01;

inline nb::object str(const std::string &text) {
    nb::object s = nb::steal(support::python_text(text));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

// ---------------------------------------------------------------- wire format (wire.cpp)

// __reduce__ of the wrapper of a pickled item, and the module functions that
// restore a command (`_command`) and a reply (`_reply`) from their pickles.
extern PyMethodDef pickled_reduce_def;
extern PyMethodDef restore_command_def;
extern PyMethodDef restore_reply_def;

// The file descriptors of a _PipeQueue's two ends.
int reader_fd(nb::handle queue);
int writer_fd(nb::handle queue);
// Raises the exception of a pending signal (Ctrl-C).
void check_signals();
// Waits, without the interpreter lock, until `read_fd` has bytes or
// `write_fd` has room (either may be -1) or `timeout_ms` has passed.
void wait_ready(int read_fd, int write_fd, int timeout_ms);
// Sleeps without the interpreter lock.
void pause_ms(int ms);
// Reads what the pipe holds now into the inbox; true when anything came.
bool read_available(nb::handle queue);
// The first whole item in the inbox, unpickled and taken out of it (the
// rest of the inbox moves to a new one before the item is unpickled); an
// invalid object while no whole item is there.
nb::object take_item(nb::dict g, nb::handle queue);
// Whether a whole item waits in the inbox.
bool has_item(nb::handle queue);
// Empties the queue's buffer `name` (_inbox or _outbox).
void clear_buffer(nb::handle queue, nb::handle name);
// Pickles `item` (errors raise here, before anything is queued) and appends
// it to the outbox.
void append_item(nb::dict g, nb::handle queue, nb::handle item);
// Writes as much of the outbox as the pipe takes now; true when nothing is
// left to write. When no process holds the pipe's reading end any more it
// raises BrokenPipeError, or, with `reader_may_be_gone` (a child that has
// ended), drops what is left.
bool flush_some(nb::handle queue, bool reader_may_be_gone = false);
bool outbox_empty(nb::handle queue);
bool is_pipe_queue(nb::dict g, nb::handle queue);
// Defines the module's _PipeQueue class.
void define_pipe_queue(nb::module_ &m, nb::dict g);

}  // namespace veltrax::engine::process

#pragma GCC visibility pop

// The five-task demonstration of veltrax.engine.loop_scheduler, run by the
// module's `main`. Private to that module.
#pragma once

#include <nanobind/nanobind.h>

namespace veltrax::loop_scheduler {

// Builds a LoopScheduler from the module's namespace `g`, adds the five
// tasks and calls start_tree_thread; returns without waiting for the tasks.
void run_demo(nanobind::dict g);

}  // namespace veltrax::loop_scheduler

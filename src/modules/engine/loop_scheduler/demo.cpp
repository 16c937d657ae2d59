// The five-task demonstration: "Task A" and "Task B" first, "Task C" after
// both, "Task D" and "Task E" after "Task C", each with the smallest tree the
// core builds.

#include "modules/engine/loop_scheduler/demo.h"

namespace nb = nanobind;

namespace veltrax::loop_scheduler {

namespace {

// The tree of every demonstration task: the smallest document the core
// builds.
const char *const kDemoTree =
    "<root BTCPP_format=\"4\"><BehaviorTree ID=\"MainTree\"><AlwaysSuccess/></BehaviorTree></root>";

}  // namespace

// The names are bound on the module as a script's top level binds them;
// nothing waits for the tasks.
void run_demo(nb::dict g) {
    nb::object scheduler = g["LoopScheduler"]();
    g["engine"] = scheduler;

    nb::dict graph;
    graph["Task A"] = nb::list();
    graph["Task B"] = nb::list();
    nb::list c;
    c.append("Task A");
    c.append("Task B");
    graph["Task C"] = c;
    nb::list d;
    d.append("Task C");
    graph["Task D"] = d;
    nb::list e;
    e.append("Task C");
    graph["Task E"] = e;
    g["dependency_graph"] = graph;

    using namespace nb::literals;
    nb::object tree_xml = nb::str(kDemoTree);
    for (auto [task, dependencies] : graph) {
        g["task"] = task;
        g["dependencies"] = dependencies;
        scheduler.attr("add_task")(task, "dependencies"_a = dependencies, "tree_xml"_a = tree_xml);
    }
    scheduler.attr("start_tree_thread")();
}

}  // namespace veltrax::loop_scheduler

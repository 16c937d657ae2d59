// The agent demonstration run by the module's `main` (the console script
// veltrax-agent-demo): two trees, each with an agent node that the agno
// framework backs with a model served by Ollama, put one question each and
// print the answers as they stream in.

#include <string>

#include "modules/engine/worker_engine/internal.h"
#include "support/capi.h"
#include "support/classes.h"
#include "support/methods.h"
#include "support/module_names.h"
#include "support/text.h"

namespace veltrax::worker_engine {

namespace {

// The demonstration's tree: two agent nodes, the second under a decorator
// that keeps the branch running after each success.
const char *const kDemoXml =
    "\n"
    "    <root BTCPP_format=\"4\">\n"
    "        <BehaviorTree ID=\"MainTree\">\n"
    "            <Sequence name=\"root_sequence\">\n"
    "                <CreateAgentOllama model_id=\"qwen3:30b\" agent=\"{agent}\" "
    "description=\"You are an enthusiastic news reporter with a flair for storytelling!\"/>\n"
    "                    <KeepRunningUntilFailure>  \n"
    "                        <Sequence>\n"
    "                            <GetStreamResponse \n"
    "                            \tagent=\"{agent}\" \n"
    "                            \tinstructions=\"{instructions}\" \n"
    "                            \tuser_input=\"{user_input}\" \n"
    "                            \tresponse_stream=\"{response_stream}\"/>     \n"
    "                        </Sequence>\n"
    "                    </KeepRunningUntilFailure>\n"
    "            </Sequence>\n"
    "        </BehaviorTree>\n"
    "    </root>\n"
    "    ";

const char *const kCreateAgentDoc =
    "根据模型ID和描述创建一个新的智能体实例。\n\n"
    "支持的模型提供方: Ollama。\n\n"
    "输入: model_id (模型ID), description (智能体描述)\n"
    "输出: agent (创建的智能体)";

// The module's namespace, as the demonstration's ticks read it at call time.
nb::dict module_globals() {
    return nb::borrow<nb::dict>(
        nb::module_::import_(veltrax::modules::kWorkerEngine).attr("__dict__"));
}

nb::dict port(const char *name, const char *type, const char *direction) {
    nb::dict p;
    p["name"] = name;
    p["type"] = type;
    p["direction"] = direction;
    p["description"] = "";
    return p;
}

// Runs a tick body as the raw function that the class holds: errors become
// the pending Python error (nothing here catches a thread's forced ending).
template <typename Body>
PyObject *run_tick(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   Body body) {
    PyObject *node = support::single_argument(function, "node", args, nargs, kwnames);
    if (!node) return nullptr;
    return support::guarded([&] { return body(nb::handle(node)); });
}

PyObject *create_agent_tick(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return run_tick("tick", args, nargs, kwnames, [](nb::handle node) -> nb::object {
        using namespace nb::literals;
        nb::object model_id = node.attr("getInputString")("model_id");
        nb::object description = node.attr("getInputString")("description");
        nb::dict g = module_globals();
        nb::object model = g["Ollama"]("id"_a = model_id);
        nb::object agent = g["Agent"]("model"_a = model, "description"_a = description,
                                      "markdown"_a = true);
        node.attr("setOutput")("agent", agent);
        return g["NodeStatus"].attr("SUCCESS");
    });
}

PyObject *stream_response_tick(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return run_tick("tick", args, nargs, kwnames, [](nb::handle node) -> nb::object {
        using namespace nb::literals;
        nb::object agent = node.attr("getInputObject")("agent");
        nb::object question = node.attr("getInputString")("user_input");
        nb::object answer = agent.attr("run")(question, "stream"_a = true);
        node.attr("setOutput")("response_stream", answer);
        return module_globals()["NodeStatus"].attr("SUCCESS");
    });
}

// What an item of a streamed answer reports besides its content: the agent
// framework streams a failed run (a model server's error among them) as an
// item whose event is "RunError" instead of raising it, and a run that Ctrl-C
// ended as an item whose event is "RunCancelled".
enum class ItemKind { Content, Error, Cancelled };

ItemKind item_kind(nb::handle item) {
    PyObject *event = PyObject_GetAttrString(item.ptr(), "event");
    if (!event) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return ItemKind::Content;
    }
    nb::object e = nb::steal(event);
    if (!PyUnicode_Check(e.ptr())) return ItemKind::Content;
    if (PyUnicode_CompareWithASCIIString(e.ptr(), "RunError") == 0) return ItemKind::Error;
    if (PyUnicode_CompareWithASCIIString(e.ptr(), "RunCancelled") == 0) return ItemKind::Cancelled;
    return ItemKind::Content;
}

// Puts one question to a tree and prints the streamed answer item by item.
void ask(nb::handle engine, const char *tree_id, const char *question) {
    nb::object id = nb::str(tree_id);
    engine.attr("set_blackboard_data")(id, "user_input", nb::str(question));
    engine.attr("tick_once")(id);
    nb::object answer = engine.attr("get_blackboard_data")(id, "response_stream");
    nb::object out = support::import_attr("sys", "stdout");
    nb::object it = nb::steal(PyObject_GetIter(answer.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        ItemKind kind = item_kind(item);
        // The user's Ctrl-C, which the framework turned into an item: it
        // ends the run as the interrupt would have, and is no answer.
        if (kind == ItemKind::Cancelled) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        }
        nb::object content = item.attr("content");
        if (kind == ItemKind::Error) support::raise(PyExc_RuntimeError, support::to_text(content));
        out.attr("write")(nb::str(content));
    }
    out.attr("write")("\n");
}

}  // namespace

// The demonstration: two trees, each asking a model served by Ollama one
// question through an agent, their answers streamed to standard output.
void run_demo(nb::module_ m) {
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    g["Ollama"] = support::import_attr("agno.models.ollama", "Ollama");
    g["Agent"] = support::import_attr("agno.agent", "Agent");

    nb::tuple bases = nb::make_tuple(g["SimpleStepNode"]);
    nb::dict create_ns;
    nb::list create_ports;
    create_ports.append(port("model_id", "string", "input"));
    create_ports.append(port("description", "string", "input"));
    create_ports.append(port("agent", "object", "output"));
    create_ns["ports"] = create_ports;
    nb::object create_agent = support::make_class(m, "CreateAgentOllama", bases, create_ns,
                                                  kCreateAgentDoc);
    support::set_static_method(create_agent, "tick", create_agent_tick, "(node)");
    g["CreateAgentOllama"] = create_agent;

    nb::dict stream_ns;
    nb::list stream_ports;
    stream_ports.append(port("agent", "object", "input"));
    stream_ports.append(port("instructions", "object", "input"));
    stream_ports.append(port("response_stream", "object", "output"));
    stream_ports.append(port("user_input", "string", "input"));
    stream_ns["ports"] = stream_ports;
    stream_ns["__doc__"] = nb::none();
    nb::object stream_response = support::make_class(m, "GetStreamResponse", bases, stream_ns);
    support::set_static_method(stream_response, "tick", stream_response_tick, "(node)");
    g["GetStreamResponse"] = stream_response;

    nb::object engine = g["WorkerEngine"]();
    g["engine"] = engine;
    try {
        engine.attr("register_action_class")(create_agent, "CreateAgentOllama");
        engine.attr("register_action_class")(stream_response, "GetStreamResponse");
        nb::object xml = nb::str(kDemoXml);
        g["xml_text"] = xml;
        engine.attr("create_tree_from_text")(xml, "tree0");
        engine.attr("create_tree_from_text")(xml, "tree1");
        ask(engine, "tree0", "中国上海的新闻");
        ask(engine, "tree1", "中国北京的新闻");
    } catch (nb::python_error &e) {
        // Every tree is stopped on the way out, so that a failure ends the
        // process instead of leaving workers behind; the failure is the one
        // reported.
        try {
            engine.attr("stop_all_trees")();
        } catch (nb::python_error &stop_error) {
            stop_error.discard_as_unraisable("stopping the demonstration's trees");
        }
        throw;
    }
    engine.attr("stop_all_trees")();
}

}  // namespace veltrax::worker_engine

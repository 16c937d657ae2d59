// Reading tree documents and building trees from them.
#include <Python.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/convert.h"
#include "core/error.h"
#include "core/factory.h"
#include "core/nodes/builtin.h"
#include "core/pynodes.h"
#include "support/handover.h"

namespace veltrax::core {

namespace {

// check_node tests this before it recurses, which bounds its stack use. The child of
// <BehaviorTree> is level 1, so level 256 passes and 257 is refused.
constexpr int kMaxDepth = 256;            // node levels below one <BehaviorTree>
// kMaxDepth starts anew in each tree; this limit runs on through SubTree nodes, which count as a
// level themselves, and so bounds the recursion of build and build_subtree.
constexpr int kMaxTotalDepth = 1024;      // node levels through nested subtrees
// Counts nodes made, not elements read: if 20 trees each include the next one twice, the last one
// would be instantiated 2^20 = 1048576 times, from a very short document.
constexpr size_t kMaxNodes = 1000000;     // nodes of one built tree

// The leading underscore makes these fail is_valid_port_name, so the port checks would pass over
// them silently; the element checks look for them first and refuse them.
const char *const kScriptAttributes[] = {"_failureIf", "_successIf", "_skipIf",   "_while",
                                         "_onSuccess", "_onFailure", "_onHalted", "_post"};

bool is_script_attribute(std::string_view a) {
    for (const char *s : kScriptAttributes)
        if (a == s) return true;
    return false;
}

bool is_category_word(std::string_view t) {
    if (t.empty() || (t[0] != 'A' && t[0] != 'C' && t[0] != 'D')) return false;
    return t == "Action" || t == "Condition" || t == "Control" || t == "Decorator";
}

// Makes sure one more element fits without reallocation (growing
// geometrically), so that a push_back after it cannot throw.
template <class V>
void room_for_one(V &v) {
    // An empty vector gets room for 16, a full one of 16 grows to 32. Callers reserve before they
    // make or take a reference to the thing to be listed, so a failed allocation cannot leave it
    // without an owner.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.size() * 2));
}

// How a port text reads.
struct PortText {
    bool reference = false;
    std::string key;   // reference: the key between the braces
};

// Decides between a blackboard reference and a literal. For the port goal, the text {x} refers to
// x, and {=} or = refers to goal itself; anything else is a literal. With eq_shorthand off, = is a
// literal and {=} is read as a reference to a key spelled =, which create_subtree replaces by its
// own rule.
PortText classify(std::string_view port_name, std::string_view text, bool eq_shorthand = true) {
    PortText r;
    if (eq_shorthand && (text == "{=}" || text == "=")) {
        r.reference = true;
        r.key = std::string(port_name);
        return r;
    }
    // Only spaces around the braces are dropped, not tabs or newlines, and spaces inside them
    // belong to the key.
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    std::string_view t = text.substr(b, e - b);
    // Three characters at least, so the empty braces {} stay a literal and a key from here is
    // never empty.
    if (t.size() >= 3 && t.front() == '{' && t.back() == '}') {
        r.reference = true;
        r.key = std::string(t.substr(1, t.size() - 2));
    }
    return r;
}

struct ModelPort {
    std::string name;
    // Tells default="" from no default at all; only the latter makes a port mandatory.
    bool has_default = false;
    std::string default_text;
};

// The element handles point into the document held by the Loader and are of use only while it
// lives.
struct TreeDef {
    pugi::xml_node element;     // <BehaviorTree>
    pugi::xml_node root_node;   // its single child element
    std::string id;
};

// Serves one run(): it parses the text, checks every tree of the document, and only then creates a
// TreeCore and instantiates the main tree into it. Errors leave by exception from any depth; the
// members below are then simply dropped with the Loader, while the half-built tree is given up in
// run(). What the finished tree keeps is copied into it, since the document and the text view do
// not outlive the Loader.
class Loader {
public:
    Loader(const FactoryCore &factory, std::string_view text, MakeHandleFn make_handle,
           MakeTickFn make_tick)
        : factory_(factory), text_(text), make_handle_(make_handle), make_tick_(make_tick) {}

    TreeCore *run();

private:
    // ---- messages ----
    int line_of(ptrdiff_t offset) const {
        // A negative offset means that the parser has no position for the element.
        if (offset < 0) return 0;
        if (!newlines_ready_) {
            for (size_t i = 0; i < text_.size(); ++i)
                if (text_[i] == '\n') newlines_.push_back(i);
            newlines_ready_ = true;
        }
        // lines start after each newline: count the newlines before offset
        return 1 + int(std::lower_bound(newlines_.begin(), newlines_.end(), size_t(offset)) -
                       newlines_.begin());
    }
    // Names and values come from the document, so each is clipped: a message stays short and free
    // of control characters.
    std::string describe(pugi::xml_node el) const {
        std::string d = "<";
        d += clip(el.name());
        if (pugi::xml_attribute a = el.attribute("name")) d += " name=\"" + clip(a.value()) + "\"";
        if (pugi::xml_attribute a = el.attribute("ID")) d += " ID=\"" + clip(a.value()) + "\"";
        d += ">";
        return d;
    }
    [[noreturn]] void fail(pugi::xml_node el, const std::string &problem) const {
        // ValueError is the kind promised for document errors; the position is that of the
        // element, not of the attribute at fault.
        raise_error(ErrorType::Value, describe(el) + " (line " +
                                          std::to_string(line_of(el.offset_debug())) +
                                          "): " + problem);
    }
    [[noreturn]] void fail_unsupported(pugi::xml_node el, std::string_view what,
                                       const char *feature) const {
        fail(el, std::string(what) + " needs " + feature + ", which this core does not have");
    }

    // ---- document checks ----
    void parse();
    void check_characters() const;
    void check_duplicate_attributes();
    void read_model(pugi::xml_node model);
    void check_tree(pugi::xml_node bt, const std::string &id);
    void check_node(pugi::xml_node el, int depth, std::set<std::string> &subtree_names);
    void check_element(pugi::xml_node el);
    void check_subtree_element(pugi::xml_node el, std::set<std::string> &subtree_names);
    void check_name(pugi::xml_node el);

    // ---- instantiation ----
    // `status`: where the node's status is kept (its place in the parent's
    // child block, or the tree's for the root).
    Node *build(pugi::xml_node el, Blackboard *bb, int total_depth, Status *status);
    Node *build_subtree(pugi::xml_node el, Blackboard *bb, int total_depth, Status *status);
    Node *create(pugi::xml_node el, Blackboard *bb, Status *status);
    void finish(Node *n, pugi::xml_node el);
    Node *create_subtree(pugi::xml_node el, Blackboard *bb, Blackboard *&sub_bb,
                         pugi::xml_node &sub_root, Status *status);
    [[noreturn]] void fail_too_deep(pugi::xml_node el);
    static bool is_subtree_tag(pugi::xml_node el) {
        // Only the literal tag counts. An explicit form with ID="SubTree" is not a subtree here,
        // and check_element refuses it.
        const char *t = el.name();
        return t[0] == 'S' && std::strcmp(t, "SubTree") == 0;
    }
    Node *new_node(pugi::xml_node el, NodeMaker make, Status *status);
    void attach(Node *n, pugi::xml_node el, Blackboard *bb, const std::string &kind,
                std::string name, Category cat, const NodeKindSpec *spec, bool simple_action);
    const std::string *intern_kind(const std::string &kind);
    std::string_view keep_text(std::string_view text);
    NodePorts &ports_of(Node *n);
    PyObject *hold_callable(PyObject *fn);
    Node **new_child_block(size_t count);
    static void set_child(Node **kids, size_t count, size_t i, Node *child);
    Slot *resolve_key(pugi::xml_node el, Blackboard *bb, const std::string &key);
    void declare(pugi::xml_node el, Slot *slot, PortType type, const std::string &key);
    void collect_attributes(Node *n, pugi::xml_node el);

    const FactoryCore &factory_;
    std::string_view text_;
    MakeHandleFn make_handle_;
    MakeTickFn make_tick_;
    pugi::xml_document doc_;
    pugi::xml_node root_;
    std::map<std::string, TreeDef> trees_;
    std::map<std::string, std::vector<ModelPort>> models_;
    // Runs from the main tree down to the innermost open one. create_subtree pushes and
    // build_subtree pops, so two neighbouring uses of a tree are fine and only a tree inside
    // itself is found here.
    std::vector<std::string> stack_;   // tree IDs being instantiated
    // Null until the whole document is checked. It is a plain pointer holding one counted
    // reference, so run() must release it or hand it on.
    TreeCore *core_ = nullptr;
    // Each key is a view of the very string its entry points to, so looking up a kind needs no
    // second copy.
    std::unordered_map<std::string_view, const std::string *> kinds_;   // into core_->kind_names
    std::unordered_set<PyObject *> callables_;  // those in core_->callables
    // Checking and building a large document take long: other threads get
    // their turn meanwhile, and Ctrl-C ends the build.
    support::InterpreterHandOver hand_over_;
    // Other threads may run inside this call and change registrations, so a Registration read
    // before it has to be looked up again after it. When the step reports a stop, the pending
    // Python exception is thrown on.
    void between_nodes() {
        if (!hand_over_.step()) propagate_python_error();
    }
    mutable std::vector<size_t> newlines_;
    mutable bool newlines_ready_ = false;
};

// XML has no NUL character, raw or as a character reference, and a
// reference must name a Unicode character: the parser would silently cut
// the text or an attribute value at a NUL, and write any other code as
// bytes that are no text.
void Loader::check_characters() const {
    // The parser has not run yet, so these errors have no element to name and give the line alone.
    auto refuse = [this](size_t at, const std::string &what) {
        raise_error(ErrorType::Value, "malformed XML: " + what + " (line " +
                                          std::to_string(line_of(ptrdiff_t(at))) + ")");
    };
    const size_t npos = std::string_view::npos;
    size_t nul = text_.find('\0');
    if (nul != npos) refuse(nul, "the text holds a NUL character");
    // Without a numeric reference there is nothing more to check, which spares documents without
    // one the walk below.
    size_t amp = text_.find("&#");
    if (amp == npos) return;
    // References count outside comments, CDATA sections and processing
    // instructions only.
    auto skip_to = [this](size_t from, std::string_view end) {
        // An unterminated section runs to the end of the text, and the parser reports it
        // afterwards.
        size_t e = text_.find(end, from);
        return e == npos ? text_.size() : e + end.size();
    };
    // Two cursors move through the text, one at the next < and one at the next reference. The
    // nearer one is handled first, so a section that starts before a reference is skipped before
    // the reference is judged. When no < is left, npos is larger than any position and only
    // references remain.
    size_t lt = text_.find('<');
    while (amp != npos) {
        if (lt < amp) {
            std::string_view at = text_.substr(lt);
            size_t pos;
            if (at.substr(0, 4) == "<!--")
                pos = skip_to(lt + 4, "-->");
            else if (at.substr(0, 9) == "<![CDATA[")
                pos = skip_to(lt + 9, "]]>");
            else if (at.substr(0, 2) == "<?")
                pos = skip_to(lt + 2, "?>");
            else
                pos = lt + 1;
            lt = text_.find('<', pos);
            // A reference inside the skipped section is passed over: in <!-- &#0; --> the search
            // goes on after the closing mark.
            if (amp < pos) amp = text_.find("&#", pos);
            continue;
        }
        size_t j = amp + 2;
        const bool hex = j < text_.size() && text_[j] == 'x';
        if (hex) ++j;
        const size_t first = j;
        uint64_t code = 0;
        for (; j < text_.size(); ++j) {
            const char c = text_[j];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            // The value is held at 2^32 at most, so a long row of digits cannot wrap around to a
            // legal code and the multiplication stays within 64 bits.
            code = std::min<uint64_t>(code * (hex ? 16 : 10) + uint64_t(d), uint64_t(1) << 32);
        }
        // Judges complete references only, with at least one digit and the semicolon. Refused are
        // 0, the surrogates D800 to DFFF and anything above 10FFFF: &#x110000; is 1114112, one too
        // many.
        if (j > first && j < text_.size() && text_[j] == ';' &&
            (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            refuse(amp, "the character reference '" + clip(text_.substr(amp, j + 1 - amp)) +
                            "' names no character");
        amp = text_.find("&#", amp + 2);
    }
}

void Loader::parse() {
    if (text_.empty()) raise_error(ErrorType::Value, "malformed XML: the text is empty (line 1)");
    check_characters();
    // parse_fragment makes the parser accept text at the top level and a document without
    // elements; the loop below refuses both with messages that carry a line. load_buffer works on
    // a copy, so text_ stays unchanged for line_of.
    pugi::xml_parse_result res = doc_.load_buffer(text_.data(), text_.size(),
                                                  pugi::parse_default | pugi::parse_fragment,
                                                  pugi::encoding_utf8);
    if (!res) {
        std::string msg = std::string("malformed XML: ") + res.description() + " (line " +
                          std::to_string(line_of(res.offset)) + ")";
        raise_error(ErrorType::Value, msg);
    }
    int elements = 0;
    // Comments and the like may stand beside the document element. Whitespace between top-level
    // nodes makes no text node under the default flags, so a text node here holds real text.
    for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            if (++elements > 1) {
                std::string msg = "malformed XML: more than one document element (line " +
                                  std::to_string(line_of(n.offset_debug())) + ")";
                raise_error(ErrorType::Value, msg);
            }
            root_ = n;
        } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            std::string msg = "malformed XML: text outside the document element (line " +
                              std::to_string(line_of(n.offset_debug())) + ")";
            raise_error(ErrorType::Value, msg);
        }
    }
    if (!root_) raise_error(ErrorType::Value, "malformed XML: no document element (line 1)");
    check_duplicate_attributes();
}

// The parser keeps repeated attributes, and a lookup by name would silently use the first, so they
// are refused for the whole document before anything is looked up.
void Loader::check_duplicate_attributes() {
    std::vector<std::string_view> names;
    pugi::xml_node n = root_;
    while (n) {
        if (n.type() == pugi::node_element) {
            names.clear();
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                names.emplace_back(a.name());
            if (names.size() > 1) {
                // Sorting puts equal names next to each other, so an element with very many
                // attributes does not cost a comparison of every pair.
                std::sort(names.begin(), names.end());
                for (size_t i = 1; i < names.size(); ++i)
                    if (names[i] == names[i - 1])
                        fail(n,
                             "malformed XML: the attribute '" + clip(names[i]) + "' appears twice");
            }
        }
        // depth-first walk without recursion
        if (n.first_child()) {
            // The depth limit is not yet checked at this stage, so the walk uses the parent links
            // instead of the call stack: down first, then sideways, and back up until a sibling is
            // found. Reaching root_ again ends it.
            n = n.first_child();
            continue;
        }
        while (n && n != root_ && !n.next_sibling()) n = n.parent();
        if (!n || n == root_) break;
        n = n.next_sibling();
    }
}

// Collects the ports that <SubTree> entries declare, for create_subtree to fill in defaults and
// notice missing ones. Entries of other kinds are ignored, and the three port directions are
// treated alike.
void Loader::read_model(pugi::xml_node model) {
    for (pugi::xml_node e = model.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element || std::string_view(e.name()) != "SubTree") continue;
        pugi::xml_attribute id = e.attribute("ID");
        if (!id) fail(e, "a <SubTree> entry of <TreeNodesModel> needs an ID");
        std::vector<ModelPort> ports;
        for (pugi::xml_node p = e.first_child(); p; p = p.next_sibling()) {
            if (p.type() != pugi::node_element) continue;
            std::string_view tag = p.name();
            if (tag != "input_port" && tag != "output_port" && tag != "inout_port") continue;
            pugi::xml_attribute name = p.attribute("name");
            if (!name) fail(p, "a port of the <TreeNodesModel> entry needs a name");
            if (!is_valid_port_name(name.value()))
                fail(p, "'" + clip(name.value()) + "' is not a valid port name");
            ModelPort mp;
            mp.name = name.value();
            if (pugi::xml_attribute d = p.attribute("default")) {
                mp.has_default = true;
                mp.default_text = d.value();
            }
            ports.push_back(std::move(mp));
        }
        // A later entry with the same ID replaces the earlier one.
        models_[id.value()] = std::move(ports);
    }
}

void Loader::check_name(pugi::xml_node el) {
    pugi::xml_attribute a = el.attribute("name");
    if (!a) return;
    for (const char *p = a.value(); *p; ++p) {
        unsigned char c = (unsigned char) *p;
        // Tab, newline and carriage return are let through; other control characters would end up
        // in the node's name.
        if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127)
            fail(el, "the instance name holds a forbidden control character");
    }
}

// Checks what the element itself can show. Whether a tree with that ID exists is left to
// create_subtree, because the tree may be defined further down in the document.
void Loader::check_subtree_element(pugi::xml_node el, std::set<std::string> &subtree_names) {
    pugi::xml_attribute id = el.attribute("ID");
    if (!id) fail(el, "a <SubTree> needs an ID");
    std::string_view idv = id.value();
    if (!is_valid_model_name(idv)) fail(el, "'" + clip(idv) + "' is not a valid tree ID");
    // A tree ID and a node kind share one set of names, including the kinds registered on this
    // factory.
    if (is_node_kind(&factory_, idv)) fail(el, "'" + clip(idv) + "' is a node kind, not a tree ID");
    if (el.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; }))
        fail(el, "a <SubTree> cannot have child elements");
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
        std::string_view an = a.name();
        if (an == "_autoremap") {
            bool b;
            // create_subtree reads the flag once while building, before any tick could supply a
            // value, so a reference has no meaning here.
            if (classify("_autoremap", a.value(), false).reference ||
                std::string_view(a.value()) == "=" || std::string_view(a.value()) == "{=}")
                fail(el, "_autoremap must be a literal true or false, not a blackboard reference");
            if (!parse_bool(a.value(), b))
                fail(el, "_autoremap has the value '" + clip(a.value()) +
                             "', which is not a valid bool");
        } else if (is_script_attribute(an)) {
            fail_unsupported(el, "the attribute " + std::string(an), "the scripting language");
        }
    }
    check_name(el);
    if (pugi::xml_attribute n = el.attribute("name")) {
        // The set spans one <BehaviorTree>, and only names that are written out enter it: two
        // unnamed uses of a tree both take its ID as their name and are accepted.
        if (!subtree_names.insert(n.value()).second)
            fail(el, "another <SubTree> of this <BehaviorTree> has the same name '" +
                         clip(n.value()) + "'");
    }
}

void Loader::check_node(pugi::xml_node el, int depth, std::set<std::string> &subtree_names) {
    if (depth > kMaxDepth) fail(el, "nodes are nested more than 256 levels deep");
    // Done before the element is examined, so a registration cannot change between its lookup in
    // check_element and its use there.
    between_nodes();
    if (is_subtree_tag(el)) {
        check_subtree_element(el, subtree_names);
        // A subtree element has no child elements to descend into, and its body is checked as a
        // tree of its own.
        return;
    }
    check_element(el);
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) check_node(c, depth + 1, subtree_names);
}

// Kept out of line so that its strings do not add to the stack frame of the recursive check_node.
__attribute__((noinline)) void Loader::check_element(pugi::xml_node el) {
    std::string_view tag = el.name();
    std::string kind;
    if (is_category_word(tag)) {
        pugi::xml_attribute id = el.attribute("ID");
        // An empty ID would leave no kind to look up.
        if (!id || !*id.value())
            fail(el, "the explicit form <" + std::string(tag) + "> needs a non-empty ID");
        kind = id.value();
    } else {
        // In the short form the tag already is the kind, so a second one could contradict it.
        if (el.attribute("ID"))
            fail(el, "an ID attribute is not allowed on the element <" + clip(tag) + ">");
        kind = std::string(tag);
    }
    if (const char *feature = reserved_kind_feature(kind)) fail_unsupported(el, kind, feature);

    // SubTree is a built-in kind but has its own checks, so a form such as <Decorator
    // ID="SubTree"> is kept from passing as an ordinary node.
    const NodeKindSpec *spec = kind == "SubTree" ? nullptr : builtin_kinds().find(kind);
    // Built-in kinds come first; from here on exactly one of spec and reg is set.
    const Registration *reg = spec ? nullptr : factory_.find(kind);
    if (!spec && !reg) fail(el, "unknown node kind '" + clip(kind) + "'");

    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
        std::string_view an = a.name();
        if (an == "name" || an == "ID" || an == "_autoremap") continue;
        if (is_script_attribute(an))
            fail_unsupported(el, "the attribute " + std::string(an), "the scripting language");
        // Names that cannot be ports, such as those with a leading underscore, are ignored here
        // and make no port in create either.
        if (!is_valid_port_name(an)) continue;
        if (!spec) continue;  // Python node kinds accept any port name
        const PortSpec *ps = nullptr;
        for (auto &p : spec->ports)
            if (p.name == an) ps = &p;
        if (!ps) fail(el, "undeclared port '" + clip(an) + "' for " + kind);
        // For the value of SetBlackboard, = is meant as that text and not as shorthand; create
        // applies the same exception, and the two must agree.
        PortText pt = classify(an, a.value(), !(kind == "SetBlackboard" && an == "value"));
        // What a reference holds is known only when the tree runs, so only literals are checked
        // for their type.
        if (pt.reference) continue;
        int64_t iv;
        bool bv;
        bool ok = true;
        // Only the verdict matters here; create parses the text again and keeps the value.
        // Checking now finds a bad literal even in a tree that is not instantiated.
        switch (ps->type) {
        case PortType::Int: ok = parse_int32(a.value(), iv); break;
        case PortType::Unsigned: ok = parse_uint32(a.value(), iv); break;
        case PortType::Bool: ok = parse_bool(a.value(), bv); break;
        default: break;
        }
        if (!ok)
            fail(el, "the port '" + std::string(an) + "' has the value '" + clip(a.value()) +
                         "', which is not a valid " + port_type_name(ps->type));
    }
    check_name(el);

    int n = 0;
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ++n;
    if (spec) {
        // A negative max_children means no upper limit.
        if (n < spec->min_children || (spec->max_children >= 0 && n > spec->max_children)) {
            std::string want;
            if (spec->max_children == spec->min_children)
                want = std::to_string(spec->min_children);
            else if (spec->max_children < 0)
                want = "at least " + std::to_string(spec->min_children);
            else
                want = std::to_string(spec->min_children) + " to " +
                       std::to_string(spec->max_children);
            // The word follows the last number shown: 1, 0 to 1 and at least 1 take child, while 0
            // and 1 to 3 take children.
            bool one = spec->max_children == 1 ||
                       (spec->max_children < 0 && spec->min_children == 1);
            fail(el, kind + " needs " + want + (one ? " child" : " children") + ", it has " +
                         std::to_string(n));
        }
    } else if (reg->registered_as == RegisteredAs::SimpleAction && n > 0) {
        fail(el, kind + " is a leaf and cannot have children, it has " + std::to_string(n));
    }
    if (kind == "ReactiveSequence") {
        int async = 0;
        for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            std::string_view t = c.name();
            // Both spellings count, <AsyncSequence> and <Control ID="AsyncSequence">. Only direct
            // children are looked at.
            if ((is_category_word(t) ? std::string_view(c.attribute("ID").value()) : t) ==
                "AsyncSequence")
                ++async;
        }
        if (async > 1)
            fail(el, kind + " can have at most one AsyncSequence child, it has " +
                         std::to_string(async));
    }
}

void Loader::check_tree(pugi::xml_node bt, const std::string &id) {
    pugi::xml_node first;
    int n = 0;
    for (pugi::xml_node c = bt.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (++n == 1) first = c;
    }
    // Comments and text do not count as children. With n == 1, first is set, which the calls below
    // rely on.
    if (n != 1)
        fail(bt, "a <BehaviorTree> needs exactly one child element, it has " + std::to_string(n));
    std::set<std::string> subtree_names;
    // The tree is recorded only after its check has passed, so build meets no unchecked element.
    check_node(first, 1, subtree_names);
    TreeDef def;
    def.element = bt;
    def.root_node = first;
    def.id = id;
    trees_[id] = def;
}

// ---------------------------------------------------------------------------

Slot *Loader::resolve_key(pugi::xml_node el, Blackboard *bb, const std::string &key) {
    // Blackboard::resolve strips one leading @ and takes the rest as the root's own key, so @a@b
    // would become an entry named a@b. An @ further in, as in a@b, is an ordinary character.
    if (!key.empty() && key[0] == '@' && key.find('@', 1) != std::string::npos)
        fail(el, "the key '" + clip(key) + "' holds a second '@'");
    // Creating the slot now gives the port a fixed pointer for the life of the tree; the entry
    // stays absent until something is written.
    return bb->resolve(key, true);
}

void Loader::declare(pugi::xml_node el, Slot *slot, PortType type, const std::string &key) {
    // Generic ports say nothing about the type, and a literal remapping is text that each reader
    // converts for itself.
    if (type == PortType::Generic || slot->literal_remap) return;
    int t = int(type);
    if (slot->declared < 0) {
        slot->declared = t;
    } else if (slot->declared != t && slot->declared != int(PortType::String)) {
        fail(el, "the entry '" + clip(key) + "' is used as " + port_type_name(type) +
                     " here but as " + port_type_name(PortType(slot->declared)) +
                     " by an earlier node");
    }
}

void Loader::collect_attributes(Node *n, pugi::xml_node el) {
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute())
        if (is_valid_port_name(a.name())) ports_of(n).attributes.emplace_back(a.name(), a.value());
}

// Makes a node and its NodeInfo in the tree's storage and lists the node,
// so that the tree destroys both whatever happens later.
Node *Loader::new_node(pugi::xml_node el, NodeMaker make, Status *status) {
    std::vector<NodePtr> &nodes = core_->nodes;
    // Tested before anything is allocated; with 1000000 nodes listed, the next one is refused.
    if (nodes.size() >= kMaxNodes) fail(el, "the tree has more than 1000000 nodes");
    room_for_one(nodes);
    room_for_one(core_->to_destroy);
    // The record first: if making the node fails, an empty record holds nothing.
    NodeInfo *info = core_->info_store.make<NodeInfo>();
    Node *n = make(core_->node_store, core_->cold_store);
    // The record and the status place are set before the node is listed, since everything from
    // attach on reaches its data through them.
    n->info_ = info;
    n->status_ = status;
    nodes.push_back(NodePtr{n});  // neither can throw: capacity reserved above
    // Nodes not marked plain go on a second list as well, in the order they are made.
    if (!n->plain_) core_->to_destroy.push_back(n);
    return n;
}

// The tree's reference to a tick function, taken once however many nodes
// use it.
PyObject *Loader::hold_callable(PyObject *fn) {
    // Functions are compared by identity. A pointer in the set cannot be reused by another object,
    // because the tree already holds a reference to it.
    auto it = callables_.find(fn);
    if (it != callables_.end()) return fn;
    room_for_one(core_->callables);
    // The insertion can throw, so it comes before the reference is taken; after that nothing can
    // fail until the tree lists the function.
    callables_.insert(fn);
    Py_INCREF(fn);
    core_->callables.push_back(fn);
    return fn;
}

// A copy of `text` in the tree's text storage.
std::string_view Loader::keep_text(std::string_view text) {
    if (text.empty()) return {};
    // Alignment 1 packs the texts without gaps. The copy has no terminating NUL, so it must be
    // used with its length.
    char *p = static_cast<char *>(core_->text_store.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return std::string_view(p, text.size());
}

// The node's port data, made (and owned by the tree) on first use.
NodePorts &Loader::ports_of(Node *n) {
    NodeInfo &info = n->info();
    if (!info.port_data) {
        room_for_one(core_->port_data);
        core_->port_data.push_back(std::make_unique<NodePorts>());
        // The node keeps a plain pointer to a heap object, which does not move when the list
        // grows.
        info.port_data = core_->port_data.back().get();
    }
    return *info.port_data;
}

const std::string *Loader::intern_kind(const std::string &kind) {
    auto it = kinds_.find(kind);
    if (it != kinds_.end()) return it->second;
    room_for_one(core_->kind_names);
    // Held through a pointer because a short std::string keeps its characters inside itself: if
    // the list held strings directly, growing it would move them and break the views in kinds_ and
    // the pointers in the nodes.
    auto copy = std::make_unique<std::string>(kind);
    const std::string *p = copy.get();
    core_->kind_names.push_back(std::move(copy));
    // The key must view the kept copy, as the argument may be gone when the call returns.
    kinds_.emplace(*p, p);
    return p;
}

// A block for `count` children: their pointers, then their statuses (all
// IDLE), then their tags (set with the pointers). It is made right after its
// parent, in the node storage, so that a tick reads a node and its block
// together, and then the node's first child.
Node **Loader::new_child_block(size_t count) {
    // A leaf has no block; its null pointer is never indexed, because its child count is zero.
    if (count == 0) return nullptr;
    void *block = core_->node_store.allocate(Node::child_block_size(count), alignof(Node *));
    std::memset(block, 0, Node::child_block_size(count));  // null pointers, IDLE, tag 0
    return static_cast<Node **>(block);
}

void Loader::set_child(Node **kids, size_t count, size_t i, Node *child) {
    // The tag is copied once, so a child must be completely built before it is set here.
    kids[i] = child;
    const_cast<uint8_t *>(Node::child_tags_of(kids, count))[i] = child->tag();
}

void Loader::attach(Node *n, pugi::xml_node el, Blackboard *bb, const std::string &kind,
                    std::string name, Category cat, const NodeKindSpec *spec, bool simple_action) {
    // Fills the data common to all nodes. The Python handle is made last, when name, kind,
    // blackboard and attributes are in place for it; ports are added by the caller afterwards.
    NodeInfo &info = *n->info_;
    n->category_ = cat;
    info.name = keep_text(name);
    info.kind_name = intern_kind(kind);
    info.spec = spec;
    info.bb = bb;
    info.ctx = &core_->ctx;
    info.line = line_of(el.offset_debug());
    collect_attributes(n, el);
    // Room is made first so that the new reference to the handle is owned by the tree as soon as
    // it exists.
    room_for_one(core_->handles);
    info.py_handle = make_handle_(n, core_, simple_action);
    core_->handles.push_back(static_cast<PyObject *>(info.py_handle));
    // The cast holds because create passes simple_action only for a node it made as a
    // PyActionNode.
    if (simple_action)
        static_cast<PyActionNode *>(n)->handle = static_cast<PyObject *>(info.py_handle);
}

// The parts of building that need large frames stay out of the recursion:
// the recursive frames (build, build_subtree) hold little more than
// pointers, so deep documents are safe on small thread stacks.
__attribute__((noinline)) Node *Loader::create_subtree(pugi::xml_node el, Blackboard *bb,
                                                       Blackboard *&sub_bb,
                                                       pugi::xml_node &sub_root, Status *status) {
    // Makes the SubTree node and its blackboard, with every remapping settled, and passes back
    // where the body is to be built. It also pushes the ID on stack_, which build_subtree takes
    // off again.
    std::string id = el.attribute("ID").value();
    auto it = trees_.find(id);
    if (it == trees_.end()) fail(el, "no tree with the ID '" + clip(id) + "' in this document");
    // If A includes B and B includes A, the stack holds A and B when A is asked for again, and the
    // build stops instead of recursing without end.
    if (std::find(stack_.begin(), stack_.end(), id) != stack_.end())
        fail(el, "the tree '" + clip(id) + "' includes itself");

    pugi::xml_attribute na = el.attribute("name");
    auto sub = std::make_unique<Blackboard>(bb);
    Blackboard *sbb = sub.get();
    // The tree owns the blackboard from here on, so a failure in any later step leaves it to be
    // freed with the tree.
    core_->blackboards.push_back(std::move(sub));
    Node *n = new_node(el, make_subtree_node, status);
    // The SubTree node itself lives on the outer blackboard; only its body uses the new one.
    // Without a name attribute it is called by its tree ID.
    attach(n, el, bb, "SubTree", na ? na.value() : id, Category::Decorator,
           builtin_kinds().find("SubTree"), false);

    bool autoremap = false;
    // check_subtree_element has refused anything but a bool, so the result needs no test; without
    // the attribute it stays false.
    if (pugi::xml_attribute a = el.attribute("_autoremap")) parse_bool(a.value(), autoremap);
    sbb->autoremap = autoremap;

    // Remappings: the element's attributes, then model defaults for the rest.
    std::vector<std::pair<std::string, std::string>> given;
    // Port names exclude name, ID and _autoremap, which leaves the remappings.
    for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute())
        if (is_valid_port_name(a.name())) given.emplace_back(a.name(), a.value());
    auto mit = models_.find(id);
    if (mit != models_.end()) {
        for (const ModelPort &mp : mit->second) {
            bool present = false;
            for (auto &g : given)
                if (g.first == mp.name) present = true;
            if (present) continue;
            // A model default is treated like a written attribute, so it may be a reference too.
            // With autoremap a port without either is no error, because its key falls through to
            // the same key of the parent.
            if (mp.has_default)
                given.emplace_back(mp.name, mp.default_text);
            else if (!autoremap)
                fail(el, "the port '" + mp.name + "' of the tree '" + clip(id) +
                             "' is not given and has no default");
        }
    }
    std::vector<std::pair<std::string, std::string>> literals;
    for (auto &g : given) {
        const std::string &text = g.second;
        PortText pt = classify(g.first, text, false);
        // {=} stands for the port's own name in the parent, so goal="{=}" maps goal to goal. A
        // bare = stays a literal text here.
        if (text == "{=}") pt = PortText{true, g.first};
        if (pt.reference) {
            // Remapped keys are followed inside Blackboard::resolve, past the test in resolve_key,
            // so the same rule is applied before they are stored.
            if (!pt.key.empty() && pt.key[0] == '@' && pt.key.find('@', 1) != std::string::npos)
                fail(el, "the key '" + clip(pt.key) + "' holds a second '@'");
            sbb->remaps.emplace_back(g.first, pt.key);
        } else {
            // Listing the key makes resolve stop at this blackboard, so the literal wins over
            // autoremap and the parent's entry of that name is not touched.
            sbb->literal_keys.push_back(g.first);
            literals.emplace_back(g.first, text);
        }
    }
    for (auto &l : literals) {
        Slot *s = sbb->own(l.first, true);
        // Exempts the slot from declare, so nodes of the body may read the text as different
        // types.
        s->literal_remap = true;
        // surrogateescape turns bytes that are not valid UTF-8 into lone surrogates instead of
        // failing.
        PyObject *v = PyUnicode_DecodeUTF8(l.second.data(), Py_ssize_t(l.second.size()),
                                           "surrogateescape");
        if (!v) propagate_python_error();
        Blackboard::set(s, v);
        // set took its own reference, so the one from decoding is given back.
        Py_DECREF(v);
    }

    // Pushed after all checks, just before the body is built. An exception leaves it on the stack,
    // which does no harm since the build is then over.
    stack_.push_back(id);
    sub_bb = sbb;
    sub_root = it->second.root_node;
    return n;
}

Node *Loader::build_subtree(pugi::xml_node el, Blackboard *bb, int total_depth, Status *status) {
    Blackboard *sub_bb = nullptr;
    pugi::xml_node sub_root;
    Node *n = create_subtree(el, bb, sub_bb, sub_root, status);
    // Allocated between the node and its child, so that the three follow one another in storage.
    Node **kids = new_child_block(1);
    set_child(kids, 1, 0,
              build(sub_root, sub_bb, total_depth + 1, Node::child_statuses_of(kids, 1)));
    // Undoes the push in create_subtree, so that the same tree may be used again beside this one.
    stack_.pop_back();
    // From now on a tick reaches the child.
    n->children_ = kids;
    n->child_count_ = 1;
    // Called once the child is linked, as finish does for the other nodes.
    n->on_built();
    return n;
}

// Builds a node and everything below it, depth first: the node, then its child block, then each
// child in document order, and finish last. The storage order follows from this, and finish can
// rely on children that are complete.
Node *Loader::build(pugi::xml_node el, Blackboard *bb, int total_depth, Status *status) {
    if (total_depth > kMaxTotalDepth) fail_too_deep(el);
    between_nodes();
    if (is_subtree_tag(el)) return build_subtree(el, bb, total_depth, status);
    Node *n = create(el, bb, status);
    // Counted beforehand because pointers, statuses and tags share one allocation whose layout
    // depends on the count.
    size_t count = 0;
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ++count;
    Node **kids = new_child_block(count);
    Status *statuses = Node::child_statuses_of(kids, count);
    size_t i = 0;
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) {
            // The child keeps the address of its status inside this block, which is why the block
            // must exist before the child and must not move afterwards.
            set_child(kids, count, i, build(c, bb, total_depth + 1, statuses + i));
            ++i;
        }
    // From now on a tick reaches the children.
    n->children_ = kids;
    n->child_count_ = uint32_t(count);
    finish(n, el);
    return n;
}

// Out of line so that the strings of the message do not enlarge the frame of build.
__attribute__((noinline)) void Loader::fail_too_deep(pugi::xml_node el) {
    fail(el, "subtrees are nested too deeply (more than " + std::to_string(kMaxTotalDepth) +
                 " node levels in all)");
}

__attribute__((noinline)) Node *Loader::create(pugi::xml_node el, Blackboard *bb, Status *status) {
    std::string_view tag = el.name();
    std::string kind = is_category_word(tag) ? std::string(el.attribute("ID").value())
                                             : std::string(tag);
    const NodeKindSpec *spec = builtin_kinds().find(kind);
    const Registration *reg = spec ? nullptr : factory_.find(kind);
    // The kind was known when the document was checked, but other threads get turns during the
    // build and may have changed the registrations, so it is looked up and tested again.
    if (!spec && !reg) fail(el, "unknown node kind '" + clip(kind) + "'");

    Node *n;
    Category cat;
    PyActionNode *action = nullptr;
    PyClassNode *cls_node = nullptr;
    if (spec) {
        n = new_node(el, spec->make, status);
        cat = spec->category;
    } else if (reg->registered_as == RegisteredAs::SimpleAction) {
        n = new_node(el, maker<PyActionNode>(), status);
        action = static_cast<PyActionNode *>(n);
        // Taken from the registration now and held by the tree, so replacing the registration
        // later does not affect this node.
        action->tick_fn = hold_callable(reg->target);
        cat = Category::Leaf;
    } else {
        n = new_node(el, maker<PyClassNode>(), status);
        cls_node = static_cast<PyClassNode *>(n);
        // Control together with the missing spec is how finish recognises a node of a registered
        // class.
        cat = Category::Control;
    }
    if (cls_node) {
        room_for_one(core_->py_nodes);
        // Lists nodes of registered classes separately, since each of them owns its own tick and
        // halt functions, unlike simple actions that share theirs.
        core_->py_nodes.push_back(cls_node);
    }
    pugi::xml_attribute na = el.attribute("name");
    attach(n, el, bb, kind, na ? std::string(na.value()) : kind, cat, spec, action != nullptr);

    // ports
    if (spec) {
        // Every declared port gets a Port, in the order of the spec, even when it has neither
        // attribute nor default.
        for (const PortSpec &ps : spec->ports) {
            Port p;
            p.name = ps.name;
            p.type = ps.type;
            pugi::xml_attribute a = el.attribute(ps.name.c_str());
            if (a || ps.has_default) {
                // A default goes through the same steps as a written text, so it may be a
                // reference and its literal is checked as well.
                p.raw = a ? a.value() : ps.default_text;
                bool eq = !(kind == "SetBlackboard" && ps.name == "value");
                PortText pt = classify(ps.name, p.raw, eq);
                if (pt.reference) {
                    p.source = Port::Source::Reference;
                    p.text = pt.key;
                    // Resolved once, here: slots are not erased, so a tick can use the pointer
                    // without looking up the key.
                    p.slot = resolve_key(el, bb, pt.key);
                    declare(el, p.slot, ps.type, pt.key);
                } else {
                    p.source = Port::Source::Literal;
                    p.text = p.raw;
                    bool ok = true;
                    // Keeps the parsed value beside the text. Written literals passed this test in
                    // check_element; default texts meet it here for the first time.
                    switch (ps.type) {
                    case PortType::Int: ok = parse_int32(p.raw, p.int_value); break;
                    case PortType::Unsigned: ok = parse_uint32(p.raw, p.int_value); break;
                    case PortType::Bool: ok = parse_bool(p.raw, p.bool_value); break;
                    default: break;
                    }
                    if (!ok)
                        fail(el, "the port '" + ps.name + "' has the value '" + clip(p.raw) +
                                     "', which is not a valid " + port_type_name(ps.type));
                }
            }
            ports_of(n).ports.push_back(std::move(p));
        }
    } else {
        // Ports of Python kinds have no type, so nothing is parsed or declared. An empty attribute
        // handle gives a declared port that the document leaves out.
        auto add_port = [&](const std::string &name, pugi::xml_attribute a) {
            Port p;
            p.name = name;
            if (a) {
                p.raw = a.value();
                PortText pt = classify(name, p.raw);
                if (pt.reference) {
                    p.source = Port::Source::Reference;
                    p.text = pt.key;
                    p.slot = resolve_key(el, bb, pt.key);
                } else {
                    p.source = Port::Source::Literal;
                    p.text = p.raw;
                }
            }
            ports_of(n).ports.push_back(std::move(p));
        };
        // The declared ports first, then every other port attribute in
        // document order. Names are looked up in hash tables: a node may
        // carry tens of thousands of attributes.
        std::vector<std::string>
            declared;  // a copy: registrations may change while the tree is built
        // A node class registers no port list here, so its ports are just the attributes it was
        // given.
        if (reg->registered_as == RegisteredAs::SimpleAction) declared = reg->port_names;
        std::unordered_set<std::string_view> declared_names;  // views into `declared`
        if (!declared.empty()) {
            // Built only when there are declared ports to look up. The keys view names in the
            // document, which outlives this call.
            std::unordered_map<std::string_view, pugi::xml_attribute> by_name;
            for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute())
                by_name.emplace(a.name(), a);
            for (const std::string &pn : declared) {
                auto it = by_name.find(pn);
                add_port(pn, it == by_name.end() ? pugi::xml_attribute() : it->second);
                declared_names.insert(pn);
            }
        }
        for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
            if (!is_valid_port_name(a.name())) continue;
            // Skips what the first loop has added, so no port is listed twice.
            if (declared_names.count(a.name())) continue;
            add_port(a.name(), a);
        }
    }

    return n;
}

__attribute__((noinline)) void Loader::finish(Node *n, pugi::xml_node el) {
    // Children, ports and handle are in place at this point; for built-in kinds and simple actions
    // this is the last step.
    n->on_built();
    // Nodes of registered classes are the only control nodes without a spec.
    if (!n->info().spec && n->category_ == Category::Control) {
        PyClassNode *cls_node = static_cast<PyClassNode *>(n);
        const std::string &kind = n->kind_name();
        const Registration *reg = factory_.find(kind);
        // The node was made as a PyClassNode, so a registration that has become a simple action no
        // longer fits it. A different class under the same name passes, and its own tick function
        // is then used.
        if (!reg || reg->registered_as != RegisteredAs::NodeClass)
            fail(el, "the node kind '" + clip(kind) +
                         "' was registered again while the tree was built");
        // Held by plain pointers: should the thread be ended at interpreter
        // exit inside the call (a forced unwinding, without the interpreter
        // lock), what this frame owns is left, not released.
        const Py_ssize_t count = Py_ssize_t(n->child_count());
        PyObject *children = PyList_New(count);
        if (!children) propagate_python_error();
        // Children are finished before their parent, so each handle already exists. Until the loop
        // ends the list has empty places, and no Python code may run meanwhile.
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *h = static_cast<PyObject *>(n->child(size_t(i))->info().py_handle);
            // PyList_SET_ITEM takes over a reference, so one is added for the list.
            Py_INCREF(h);
            PyList_SET_ITEM(children, i, h);
        }
        // Runs Python code of the registered class, which may fail or return anything.
        PyObject *fn = make_tick_(reg->target, static_cast<PyObject *>(n->info().py_handle),
                                  children);
        // Dropped before the result is examined, so that none of the throws below leaks the list.
        Py_DECREF(children);
        if (!fn) propagate_python_error();
        if (!PyCallable_Check(fn)) {
            // The message is composed while fn is still held and the reference dropped before the
            // throw, since describe_value needs the object.
            std::string msg = "_from_tree of the node class registered as '" + kind +
                              "' returned " + describe_value(fn) + ", which is not callable";
            Py_DECREF(fn);
            raise_error(ErrorType::Type, msg);
        }
        // The node takes over the new reference here, so a failure in the lookup of halt leaves
        // the function to the node.
        cls_node->tick_fn = fn;
        PyObject *halt = PyObject_GetAttrString(cls_node->tick_fn, "halt");
        if (!halt) {
            // Only a missing attribute means that there is no halt function; any other error
            // raised by the lookup goes to the caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) propagate_python_error();
            PyErr_Clear();
        } else if (halt == Py_None) {
            Py_DECREF(halt);
        } else {
            // The reference from the lookup passes to the node. A missing halt or one that is None
            // leaves the field as the node was made.
            cls_node->halt_fn = halt;
        }
    }
}

// The order matters: the whole document is checked first, so most of its errors surface before a
// tree or a Python handle exists. Then the main tree is chosen and built, and the result is handed
// over with its one reference.
TreeCore *Loader::run() {
    parse();
    if (std::string_view(root_.name()) != "root")
        fail(root_, "the document element must be <root>");
    // The attribute may be missing; if it is given, it must read exactly 4.
    if (pugi::xml_attribute f = root_.attribute("BTCPP_format")) {
        if (std::string_view(f.value()) != "4")
            fail(root_,
                 "BTCPP_format '" + clip(f.value()) + "' is not supported; only version 4 is");
    }
    int root_children = 0;
    pugi::xml_node model;
    for (pugi::xml_node c = root_.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        // Counts every child element, <TreeNodesModel> and unknown tags included, since the rule
        // for missing IDs below depends on it.
        ++root_children;
        std::string_view tag = c.name();
        if (tag == "TreeNodesModel") {
            if (model) fail(c, "a document can have only one <TreeNodesModel>");
            model = c;
        } else if (tag == "include") {
            fail_unsupported(c, "<include>", "including other files");
        }
    }
    if (model) read_model(model);
    for (pugi::xml_node c = root_.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || std::string_view(c.name()) != "BehaviorTree")
            continue;
        std::string id;
        if (pugi::xml_attribute a = c.attribute("ID")) {
            id = a.value();
            if (!is_valid_model_name(id)) fail(c, "'" + clip(id) + "' is not a valid tree ID");
            if (is_node_kind(&factory_, id))
                fail(c, "'" + clip(id) + "' is a node kind, not a tree ID");
        } else {
            // A tree may go without an ID only as the sole child of <root>; one that stands beside
            // a <TreeNodesModel> makes two and needs an ID. The name given instead therefore
            // cannot meet another tree.
            if (root_children != 1)
                fail(c, "a <BehaviorTree> needs an ID when <root> has several child elements");
            id = "BehaviorTree_0";
        }
        check_tree(c, id);
    }

    std::string main_id;
    if (pugi::xml_attribute m = root_.attribute("main_tree_to_execute")) {
        // An explicit choice is tested even when the document has a single tree, so a misspelt
        // name is not passed over.
        main_id = m.value();
        if (!trees_.count(main_id))
            fail(root_, "main_tree_to_execute names the tree '" + clip(main_id) +
                            "', which the document does not define");
    } else if (trees_.size() == 1) {
        main_id = trees_.begin()->first;
    } else if (trees_.empty()) {
        fail(root_, "the document defines no <BehaviorTree>");
    } else {
        fail(root_,
             "the document defines several trees; main_tree_to_execute must name the main one");
    }

    core_ = new TreeCore();
    try {
        // The first blackboard has no parent and is its own root, the place where keys with a
        // leading @ end up and where changes are counted.
        core_->blackboards.push_back(std::make_unique<Blackboard>(nullptr));
        // The main tree is on the stack as well, so a subtree that includes it is refused.
        stack_.push_back(main_id);
        core_->root = build(trees_[main_id].root_node, core_->root_blackboard(), 1,
                            &core_->root_status);
        stack_.pop_back();
    } catch (abi::__forced_unwind &) {
        // The thread is being ended at interpreter exit without the
        // interpreter lock: the partly built tree is left as it is, since
        // releasing it would touch Python objects.
        core_ = nullptr;
        // A forced unwinding has to be passed on; the C++ runtime ends the process if a handler
        // swallows it.
        throw;
    } catch (...) {
        // detach works on the tree and so must come before release, which gives up the only
        // reference held here and may free it.
        core_->detach();
        core_->release();
        core_ = nullptr;
        throw;
    }
    TreeCore *out = core_;
    core_ = nullptr;
    return out;
}

}  // namespace

TreeCore *build_tree(const FactoryCore &factory, std::string_view text, MakeHandleFn make_handle,
                     MakeTickFn make_tick) {
    // The Loader lives for this call only; factory and text must stay valid until it returns, and
    // the tree keeps no view of either the text or the parsed document.
    Loader loader(factory, text, make_handle, make_tick);
    return loader.run();
}

}  // namespace veltrax::core

"""The built-in leaves: AlwaysSuccess, AlwaysFailure, SetBlackboard and
UnsetBlackboard."""

import pytest

from core_trace import S, check_tick_error, doc, tick_error_ids
from veltrax.core import BehaviorTreeFactory

# ---------------------------------------------------------------------------
# SetBlackboard
# ---------------------------------------------------------------------------


def test_set_blackboard_text_and_reference():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(
        doc(
            "<Sequence>"
            '<SetBlackboard value="42" output_key="text"/>'
            '<SetBlackboard value="{src}" output_key="same"/>'
            '<SetBlackboard value="v" output_key="{target}"/>'
            '<SetBlackboard value="" output_key="empty"/>'
            "</Sequence>"
        )
    )
    src = object()
    tree.SetRootBlackboardData("src", src)
    tree.SetRootBlackboardData("target", "named")
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("text") == "42"
    assert type(tree.GetRootBlackboardData("text")) is str
    assert tree.GetRootBlackboardData("same") is src
    assert tree.GetRootBlackboardData("named") == "v"
    assert tree.GetRootBlackboardData("empty") == ""


def test_set_blackboard_braced_equals_is_plain_reference():
    tree = BehaviorTreeFactory().createTreeFromText(
        doc('<SetBlackboard value="{=}" output_key="out"/>')
    )
    obj = object()
    tree.SetRootBlackboardData("=", obj)
    tree.SetRootBlackboardData("value", "not this one")
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("out") is obj


# ---------------------------------------------------------------------------
# UnsetBlackboard
# ---------------------------------------------------------------------------


def test_unset_blackboard():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(
        doc('<Sequence><UnsetBlackboard key="gone"/><UnsetBlackboard key="never"/></Sequence>')
    )
    tree.SetRootBlackboardData("gone", 1)
    tree.SetRootBlackboardData("stays", 2)
    assert tree.tickOnce() == S
    assert tree.GetAllRootBlackboardData() == {"stays": 2}
    with pytest.raises(KeyError, match="^'gone'$"):
        tree.GetRootBlackboardData("gone")


def test_unset_blackboard_touches_only_own_blackboard():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(
        doc(
            '<SubTree ID="Sub" x="{x}"/>',
            '<BehaviorTree ID="Sub"><UnsetBlackboard key="x"/></BehaviorTree>',
        )
    )
    tree.SetRootBlackboardData("x", 1)
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("x") == 1


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------


TICK_ERRORS = [
    (
        '<SetBlackboard name="bad_b" value="1"/>',
        {},
        ValueError,
        "SetBlackboard 'bad_b': port 'output_key' is not set",
    ),
    (
        '<SetBlackboard name="bad_b" output_key="k"/>',
        {},
        ValueError,
        "SetBlackboard 'bad_b': port 'value' is not set",
    ),
    (
        '<SetBlackboard name="bad_b" value="{src}" output_key="k"/>',
        {},
        ValueError,
        "SetBlackboard 'bad_b': port 'value' refers to the missing entry 'src'",
    ),
    (
        '<SetBlackboard name="bad_b" value="1" output_key="{o}"/>',
        {},
        ValueError,
        "SetBlackboard 'bad_b': port 'output_key' refers to the missing entry 'o'",
    ),
    (
        '<UnsetBlackboard name="bad_u" key="{k}"/>',
        {},
        ValueError,
        "UnsetBlackboard 'bad_u': port 'key' refers to the missing entry 'k'",
    ),
    (
        '<UnsetBlackboard name="bad_u"/>',
        {},
        ValueError,
        "UnsetBlackboard 'bad_u': port 'key' is not set",
    ),
]


@pytest.mark.parametrize("body,initial,exc,message", TICK_ERRORS, ids=tick_error_ids(TICK_ERRORS))
def test_tick_errors(body, initial, exc, message):
    check_tick_error(body, initial, exc, message)

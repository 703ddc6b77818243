"""The singleton metaclass: one instance per class for the life of the process."""

from typing import Any, Dict

import pytest

from zeb_quillo.common.singleton import SingletonInstance


def make_class(name="Service", base=None, fail_first=0):
    """A fresh class made with the metaclass that counts its initialisations; its first
    `fail_first` initialisations raise."""

    def __init__(self, value=None, **options):
        type(self).inits += 1
        if type(self).inits <= fail_first:
            raise RuntimeError("not ready")
        self.value = value
        self.options = options

    bases = (base,) if base is not None else ()
    return SingletonInstance(name, bases, {"inits": 0, "__init__": __init__})


def test_is_a_metaclass():
    assert issubclass(SingletonInstance, type)
    assert SingletonInstance.__doc__ == "Singleton base class."
    assert SingletonInstance.__module__ == "zeb_quillo.common.singleton"
    assert SingletonInstance.__annotations__ == {"_instances": Dict[Any, Any]}

    class Declared(metaclass=SingletonInstance):
        pass

    assert type(Declared) is SingletonInstance
    assert isinstance(Declared(), Declared)


def test_second_construction_returns_the_first_instance_untouched():
    cls = make_class()
    first = cls(1, mode="a")
    second = cls(2, mode="b")
    assert second is first
    assert (first.value, first.options) == (1, {"mode": "a"})
    assert cls.inits == 1
    assert SingletonInstance._instances[cls] is first


def test_unrelated_classes_get_their_own_instances():
    one, two = make_class("One"), make_class("Two")
    a, b = one("a"), two("b")
    assert a is not b
    assert (type(a), a.value, type(b), b.value) == (one, "a", two, "b")
    assert one() is a and two() is b


@pytest.mark.parametrize("base_first", [True, False])
def test_subclass_and_base_are_apart(base_first):
    base = make_class("Base")
    sub = make_class("Sub", base=base)
    if base_first:
        b, s = base("base"), sub("sub")
    else:
        s, b = sub("sub"), base("base")
    assert b is not s
    assert type(b) is base and type(s) is sub
    assert (b.value, s.value) == ("base", "sub")
    assert base() is b and sub() is s


@pytest.mark.parametrize("where", ["__new__", "__init__"])
def test_failed_first_construction_stores_nothing(where):
    cls = make_class(fail_first=1 if where == "__init__" else 0)
    if where == "__new__":
        attempts = []

        def __new__(klass, *args, **kwargs):
            attempts.append(args)
            if len(attempts) == 1:
                raise RuntimeError("not ready")
            return object.__new__(klass)

        cls.__new__ = __new__
    with pytest.raises(RuntimeError, match="not ready"):
        cls("first")
    assert cls not in SingletonInstance._instances
    instance = cls("second")
    assert instance.value == "second"
    assert cls("third") is instance
    assert SingletonInstance._instances[cls] is instance


def test_a_class_map_of_its_own_is_used():
    own = {}
    cls = SingletonInstance("Own", (), {"_instances": own})
    child = SingletonInstance("Child", (cls,), {})
    a, b = cls(), child()
    assert own == {cls: a, child: b}
    assert cls not in SingletonInstance._instances and child not in SingletonInstance._instances
    assert cls() is a and child() is b

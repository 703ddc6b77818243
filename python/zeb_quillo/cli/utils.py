"""Parsing and merging of the pipeline parameters given on the command line (`-p NAME TYPE
VALUE`)."""

import keyword
from typing import Any, Callable, Dict, Iterable, Mapping, Sequence

_TRUE = {"true", "1", "yes", "on"}
_FALSE = {"false", "0", "no", "off"}


def _to_bool(text: str) -> bool:
    lowered = text.strip().lower()
    if lowered in _TRUE:
        return True
    if lowered in _FALSE:
        return False
    raise ValueError(text)


# The type names a parameter may be given as, and how its text becomes a value.
PARAMETER_TYPES: Dict[str, Callable[[str], Any]] = {
    "int": int,
    "float": float,
    "str": str,
    "bool": _to_bool,
}


def parse_parameters(params: Iterable[Sequence[str]]) -> Dict[str, Any]:
    """Name to value, in the given order, from (name, type name, value) triples.

    A type name is one of int, float, str and bool (true/false, yes/no, on/off, 1/0, in any
    letter case). Raises ValueError, naming the parameter, for a name that is not a Python
    variable name or is given twice, an unknown type name, or a value its type does not accept.
    """
    parsed: Dict[str, Any] = {}
    for triple in params:
        if len(triple) != 3:
            raise ValueError("Each parameter takes three values: its name, type and value.")
        name, type_name, text = triple
        if not (isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)):
            raise ValueError(f"Parameter name {name!r} is not a Python variable name.")
        if name in parsed:
            raise ValueError(f"Parameter {name!r} is given more than once.")
        convert = PARAMETER_TYPES.get(type_name)
        if convert is None:
            raise ValueError(f"Parameter {name!r} has the unknown type {type_name!r}; the types "
                             "are " + ", ".join(PARAMETER_TYPES) + ".")
        try:
            parsed[name] = convert(text)
        except (TypeError, ValueError):
            raise ValueError(
                f"Parameter {name!r}: {text!r} is not a valid {type_name} value.") from None
    return parsed


def update_parameters(parameters: Mapping[str, Any],
                      passed_parameters: Mapping[str, Any]) -> Dict[str, Any]:
    """The pipeline's parameters with the passed values in place of their own (a new map).
    Raises ValueError for a passed name that the pipeline does not define."""
    unknown = [name for name in passed_parameters if name not in parameters]
    if unknown:
        defined = ", ".join(parameters) if parameters else "none"
        raise ValueError(
            "The pipeline defines no parameter named " + ", ".join(repr(n) for n in unknown)
            + f" (its parameters: {defined}).")
    updated = dict(parameters)
    updated.update(passed_parameters)
    return updated

"""Result records of the platform client.

Each record is built from one JSON object of the platform, one keyword per member (a member
name need not be a Python identifier), and keeps the members in their order: `kwargs` is the map
itself, `to_dict()` a copy of it that is ready for JSON, and each member can also be read as an
attribute (`workspace.workspace_role`).
"""

import copy

__all__ = [
    "DatasetInfo",
    "DatasetVersionInfo",
    "ModelRegistryInfo",
    "ProjectInfo",
    "TokenInfo",
    "UserInfo",
    "WorkspaceInfo",
]


class _Record:
    def __init__(self, **kwargs):
        self.kwargs = dict(kwargs)

    @classmethod
    def from_json(cls, value):
        """The record of one JSON object of the platform; anything else is refused."""
        if not isinstance(value, dict):
            raise TypeError(f"{cls.__name__} is made from a JSON object, not "
                            f"{type(value).__name__}")
        return cls(**value)

    def to_dict(self):
        return copy.deepcopy(self.kwargs)

    def __getattr__(self, name):
        kwargs = self.__dict__.get("kwargs")
        if kwargs is not None and name in kwargs:
            return kwargs[name]
        raise AttributeError(f"{type(self).__name__} has no member {name!r}")

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.kwargs == other.kwargs

    __hash__ = None

    def __repr__(self):
        return f"{type(self).__name__}({self.kwargs!r})"


class TokenInfo(_Record):
    """The platform's reply to a login (it holds the login's token)."""

    def __repr__(self):
        return f"{type(self).__name__}(members={list(self.kwargs)!r})"


class UserInfo(_Record):
    """The signed-in user's profile."""


class WorkspaceInfo(_Record):
    """One joined workspace; "workspace_role" is the user's role in it."""


class ProjectInfo(_Record):
    """One joined project of the chosen workspace."""


class ModelRegistryInfo(_Record):
    """One model registry of the chosen workspace."""


class DatasetInfo(_Record):
    """One dataset of the chosen project."""


class DatasetVersionInfo(_Record):
    """One version of a dataset."""

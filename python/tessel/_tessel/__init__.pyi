"""The compiled part of tessel. Its link submodule is described in link.pyi; the other parts are
still described by the stubs of the public modules that re-export them."""

from typing import Any

from tessel._tessel import link as link

def __getattr__(name: str) -> Any: ...

"""zelto_derad: a plotting and image-rendering engine for scientific data."""

__all__ = ["WorkFailed"]


def _load_work_failed():
    """The class of the exception that the awaitable of a failed call raises.

    The class belongs to the asyncio bridge's auxiliary module, which the
    shared library of `_internal` holds beside it; loading that module gives
    the one class object the bridge raises.  It is looked up by file, without
    executing `_internal`, so that taking the class (as unpickling does in
    another process) does not install the module's log sink."""
    import importlib.machinery
    import importlib.util

    found = importlib.util.find_spec(__name__ + "._internal")
    if found is None or not found.origin:
        raise ImportError("zelto_derad._internal is not installed", name=__name__ + "._internal")
    name = "_zelto_derad_async"
    loader = importlib.machinery.ExtensionFileLoader(name, found.origin)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module.WorkFailed


def __getattr__(name):
    # Loaded on first use, so that importing the package (the store module
    # does) loads no shared library.  The class names itself
    # `zelto_derad.WorkFailed`: pickle finds it here, and so a failed call's
    # exception crosses to another process with its message.
    if name == "WorkFailed":
        cls = _load_work_failed()
        globals()[name] = cls
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

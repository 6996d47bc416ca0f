"""The host store module through which the engine reads store keys.

The engine calls six functions here with a store name and a key:

* ``zarr_get(store, key)``: an awaitable resolving to the whole value as
  ``bytes``, or ``None`` when the key does not exist;
* ``zarr_get_range_from_offset(store, key, offset, length)`` and
  ``zarr_get_range_from_end(store, key, suffix_length)``: awaitables resolving
  to a byte range of the value (``None`` when the key does not exist);
* ``zarr_get_status``, ``zarr_get_range_from_offset_status`` and
  ``zarr_get_range_from_end_status``: readiness at once, as an ``int``:
  0 pending, 1 ready, 2 unavailable.

Stores are registered by name.  A name the engine asks for that is not
registered fails the read.  A call of the engine takes the stores it names
when it begins and reads through them to its end: registering a name again,
or unregistering it, takes effect for the calls that begin after it.  Each
of these, and a write to a ``MemoryStore`` registered under a name
(``store[key] = value``, ``del store[key]`` or through ``store.items``),
tells the engine, whose memo then serves nothing it read under that name
before.

Threads: the engine calls these functions on its own host threads, outside
any event loop, at most four at once for one store object (however often and
under whatever names it is registered).  The awaitables they return run on
the event loop of the call.  A directory store's file reads take this
module's reader threads: any reader serves any store, a store has at most
four batches at work on a loop, and readers beyond four idle ones end when
they find no work.  No lock of this module is held while a store's code runs
or while a store's last reference is dropped.
"""

from __future__ import annotations

import _thread
import asyncio
import atexit
import contextvars
import functools
import os
import sys
import threading
import time
import weakref
from collections.abc import Mapping, MutableMapping
from typing import Any, Optional

PENDING = 0
READY = 1
UNAVAILABLE = 2

FONTS_STORE = "__fonts__"

_lock = threading.Lock()
_stores: dict[str, Any] = {}
# The names each registered store is registered under, by the store's id()
# (a registered store is alive, so its id is its own).
_names: dict[int, set[str]] = {}

# The store a call of the engine took for a name when it began: while the
# engine runs one of the six functions below for such a call, this holds the
# pair (name, store), store None when nothing was registered under the name
# then.  The function reads that store, whatever the name stands for by now.
_pinned_store: contextvars.ContextVar[Optional[tuple[str, Any]]] = contextvars.ContextVar(
    "zelto_derad_pinned_store", default=None)


def _check_key(key: str) -> str:
    """Refuses keys that could leave their store's root."""
    if not isinstance(key, str):
        raise TypeError(f"store keys are str, not {type(key).__name__}")
    if key.startswith("/") or "\\" in key or "\x00" in key:
        raise ValueError(f"store key {key!r} is not a relative key")
    if (".." in key and ".." in key.split("/")) or key[1:2] == ":":
        raise ValueError(f"store key {key!r} leaves the store's root")
    return key


def _byte_range(size: int, offset: Optional[int] = None, length: Optional[int] = None,
                suffix: Optional[int] = None) -> tuple[int, int]:
    """The [start, stop) bytes of a value of ``size`` bytes that a read asks
    for: all of it, ``length`` bytes from ``offset``, or the last ``suffix``
    bytes.  Ranges are cut to the value, never wrapped around its end: a
    suffix longer than the value is the whole value, an offset beyond it is
    empty.  Every kind of store reads through this one rule."""
    if suffix is not None:
        if suffix < 0:
            raise ValueError("byte ranges are non-negative")
        return max(0, size - suffix), size
    if offset is not None:
        if offset < 0 or length is None or length < 0:
            raise ValueError("byte ranges are non-negative")
        start = min(offset, size)
        return start, min(size, start + length)
    return 0, size


def _pread_all(fd: int, length: int, offset: int) -> bytes:
    """`length` bytes from `offset`, fewer only at the end of the file."""
    data = os.pread(fd, length, offset)
    if len(data) == length or not data:
        return data
    parts = [data]
    got = len(data)
    while got < length:
        more = os.pread(fd, length - got, offset + got)
        if not more:
            break
        parts.append(more)
        got += len(more)
    return b"".join(parts)


# How long a reader thread that was made may take to come up before the
# read waiting for it fails (seconds).  It takes well under a millisecond; a
# thread that the system made but that could not run (no memory left for its
# first frame) never comes up.
_READER_START_LIMIT = 5.0

# Idle reader threads kept for the next reads; the others end when they find
# no work.
_IDLE_READERS = 4


class _Idle:
    """An idle reader: the pool hands it its next job (None: end)."""

    __slots__ = ("job", "wake")

    def __init__(self) -> None:
        self.job: Optional[list[Any]] = None
        self.wake = _thread.allocate_lock()
        self.wake.acquire()

    def hand(self, job: Optional[list[Any]]) -> None:
        self.job = job
        self.wake.release()


class _ReaderPool:
    """The threads that read the files of directory stores, so that reads of
    many keys overlap without blocking the event loop.

    Any reader serves any store: a store has at most `_ReadBatches._MAX_JOBS`
    batches at work on a loop, so a store whose files block holds at most
    that many readers, and no other store's read waits behind it.  A job is
    handed to a reader in one step under the pool's lock: to an idle reader,
    or to a reader made for it, so it never waits for a reader that was
    counted free but takes another job.  Readers are made with
    `_thread.start_new_thread`, which does not wait for the new thread to run
    (`threading.Thread.start` waits, for ever where memory ran out); a job
    whose reader has not come up within `_READER_START_LIMIT` fails."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._exited = threading.Condition(self._lock)
        self._idle: list[_Idle] = []
        self._live = 0        # readers made that have not ended
        self._closed = False

    def submit(self, loop: asyncio.AbstractEventLoop, run: Any, fail: Any) -> None:
        """Runs `run()` on a reader.  Should the reader made for it not come
        up in time, `fail(error)` is called on the loop instead.  Raises when
        no reader can take it."""
        job = [run, fail, False]  # the last item: taken by a reader or failed
        with self._lock:
            if self._closed:
                raise RuntimeError("the store's reader threads have stopped: the interpreter is shutting down")
            if self._idle:
                self._idle.pop().hand(job)
                return
            self._live += 1
        try:
            _thread.start_new_thread(self._reader, (job,))
        except BaseException as e:
            with self._lock:
                self._live -= 1
                self._exited.notify_all()
            text = f"no reader thread for the store's files could be started ({e})"
            raise (MemoryError(text) if isinstance(e, MemoryError) else RuntimeError(text)) from e
        loop.call_later(_READER_START_LIMIT, self._not_taken, job)

    def _not_taken(self, job: list[Any]) -> None:
        with self._lock:
            if job[2]:
                return
            job[2] = True
        job[1](RuntimeError(f"no reader thread for the store's files came up within {_READER_START_LIMIT:g} s"))

    def _reader(self, job: Optional[list[Any]]) -> None:
        lock = self._lock
        me: Optional[_Idle] = None
        try:
            while True:
                if job is not None:
                    with lock:
                        # (A job whose reader came up late failed on the loop.)
                        run, job[2] = not job[2], True
                    if run:
                        try:
                            job[0]()
                        except BaseException:
                            pass  # the job answers its reads itself; the reader goes on
                    job = None
                with lock:
                    if self._closed or len(self._idle) >= _IDLE_READERS:
                        return
                    if me is None:
                        me = _Idle()
                    self._idle.append(me)
                me.wake.acquire()
                job, me.job = me.job, None
                if job is None:
                    return
        finally:
            with lock:
                self._live -= 1
                self._exited.notify_all()

    def close(self, wait: float) -> None:
        """Takes no more work; the readers finish what they run and end
        (waited for up to `wait` seconds)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            for idle in self._idle:
                idle.hand(None)
            self._idle.clear()
            self._exited.wait_for(lambda: not self._live, wait)


_readers = _ReaderPool()


def _reader_pool() -> _ReaderPool:
    return _readers


# How often the answers of a batch are handed to the loop when memory runs
# out (a millisecond apart): as often as the engine tries its own steps that
# must not be lost (a test holds the two to the same count).
_HANDOVER_ATTEMPTS = 2001
_NO_HANDOVER = "no memory to hand the store's answers to the event loop"


class _ReadBatches:
    """File reads of one store on one event loop, handed to the reader threads
    in batches.

    A thread per key costs far more than the read itself: every hand-over
    takes the interpreter lock twice and wakes the loop once.  Reads asked for
    while `_MAX_JOBS` batches are running wait and leave together with the
    next batch, and each batch wakes the loop once with all its answers.  A
    batch holds the reads of one store only, and a store has at most
    `_MAX_JOBS` readers at work for a loop: a store whose files block holds
    those, and no read of another store waits behind it."""

    _MAX_JOBS = 4
    _MAX_BATCH = 32

    def __init__(self, loop: asyncio.AbstractEventLoop, key: int = 0):
        # Weakly: the table of batches must not keep a finished loop alive.
        self._loop = weakref.ref(loop)
        self._key = key
        self._pending: list[tuple[Any, tuple[Any, ...], asyncio.Future]] = []
        self._jobs = 0

    def submit(self, loop: asyncio.AbstractEventLoop, fn: Any, args: tuple[Any, ...]) -> asyncio.Future:
        future = loop.create_future()
        self._pending.append((fn, args, future))
        if self._jobs < self._MAX_JOBS:
            self._jobs += 1
            loop.call_soon(self._start)
        return future

    def _start(self) -> None:
        # Loop thread: one job's batch leaves, or the job slot is given back.
        while True:
            batch = [p for p in self._pending[:self._MAX_BATCH] if not p[2].done()]
            del self._pending[:self._MAX_BATCH]
            if not batch:
                self._jobs -= 1
                loop = self._loop()
                if loop is not None and self._pending and self._jobs < self._MAX_JOBS:
                    self._jobs += 1
                    loop.call_soon(self._start)
                elif loop is not None and not self._jobs and not self._pending:
                    _forget_batches(loop, self)  # idle: a store read once costs nothing later
                return
            handed = [True]
            try:
                _reader_pool().submit(self._loop(), functools.partial(self._run, batch, handed),
                                      functools.partial(self._not_run, batch, handed))
                return
            except BaseException as e:
                # The pool is shutting down, or no reader thread runs or is
                # coming (none could be started): the batch fails, and the
                # job goes on with the next one.  A pool that queued the batch
                # before it failed may still run it; its answers then find
                # their futures done, and its end must not free the job again.
                handed[0] = False
                self._answer([(future, None, e) for _, _, future in batch])

    def _run(self, batch: list[tuple[Any, tuple[Any, ...], asyncio.Future]], handed: list[bool]) -> None:
        # Reader thread.
        out: list[tuple[asyncio.Future, Any, Optional[BaseException]]] = []
        for fn, args, future in batch:
            try:
                out.append((future, fn(*args), None))
            except BaseException as e:
                out.append((future, None, e))
        loop = self._loop()
        if loop is None or self._hand_over(loop, out, handed):
            return
        # The answers must reach the loop, whose reads wait for nothing else.
        # When memory stays short, they are let go (what they hold is freed)
        # and the reads fail with MemoryError instead, a smaller hand-over
        # tried until it is made, the loop closes or the interpreter exits.
        futures = [future for future, _, _ in out]
        del out
        while True:
            try:
                error = MemoryError(_NO_HANDOVER)
                if self._hand_over(loop, [(future, None, error) for future in futures], handed):
                    return
            except MemoryError:
                time.sleep(0.001)
            if _readers._closed:
                return

    def _hand_over(self, loop: asyncio.AbstractEventLoop, out: list[tuple[asyncio.Future, Any, Optional[BaseException]]],
                   handed: list[bool]) -> bool:
        """Hands the answers to the loop; false when no memory was found for it
        in `_HANDOVER_ATTEMPTS` tries."""
        for _ in range(_HANDOVER_ATTEMPTS):
            try:
                loop.call_soon_threadsafe(self._deliver, out, handed)
                return True
            except RuntimeError:
                return True  # the loop is closed: nobody waits for these any more
            except MemoryError:
                time.sleep(0.001)
        return False

    @staticmethod
    def _answer(out: list[tuple[asyncio.Future, Any, Optional[BaseException]]]) -> None:
        for future, value, error in out:
            if future.done():
                continue
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(value)

    def _not_run(self, batch: list[tuple[Any, tuple[Any, ...], asyncio.Future]], handed: list[bool],
                 error: BaseException) -> None:
        # Loop thread: no reader came up to take the batch.
        self._deliver([(future, None, error) for _, _, future in batch], handed)

    def _deliver(self, out: list[tuple[asyncio.Future, Any, Optional[BaseException]]], handed: list[bool]) -> None:
        # Loop thread: the answers, then the next batch on the freed job.
        self._answer(out)
        if handed[0]:
            self._start()


_batches_lock = threading.Lock()
# The batches of each loop, by the id() of their store.
_batches: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[int, _ReadBatches]]" = \
    weakref.WeakKeyDictionary()


def _read_batches(loop: asyncio.AbstractEventLoop, store: Any = None) -> _ReadBatches:
    key = id(store)
    with _batches_lock:
        of_loop = _batches.get(loop)
        if of_loop is None:
            of_loop = _batches[loop] = {}
        b = of_loop.get(key)
        if b is None:
            b = of_loop[key] = _ReadBatches(loop, key)
        return b


def _forget_batches(loop: asyncio.AbstractEventLoop, batches: _ReadBatches) -> None:
    with _batches_lock:
        of_loop = _batches.get(loop)
        if of_loop is not None and of_loop.get(batches._key) is batches:
            del of_loop[batches._key]


def _start_afresh_in_child() -> None:
    """A child made by fork() has the parent's reader pool, queues, counters
    and locks but none of its threads: a lock may be held by a thread that is
    gone, and work queued there would wait for ever.  The child leaves all of
    it alone and starts with its own; its first read makes new readers.  The
    registered stores are the host's and stay; the child's engine, which
    starts afresh too, is told of them."""
    global _lock, _readers, _batches_lock, _batches
    _lock = threading.Lock()
    _readers = _ReaderPool()
    _batches_lock = threading.Lock()
    _batches = weakref.WeakKeyDictionary()
    _tell_engine()


os.register_at_fork(after_in_child=_start_afresh_in_child)

# At exit the readers take no new reads and end once they have answered the
# reads they hold (threads the interpreter would otherwise leave running
# while it finalises).  They serve every thread of the host until the engine
# stops taking work: the engine's exit step, an `atexit` function, which runs
# once the interpreter has joined the host's own threads (after `threading`'s
# exit hooks, which end executors), ends them within the exit's one wait.
# Without the engine, this module's own `atexit` function ends them, waiting
# up to `_EXIT_WAIT` seconds.  Neither depends on which module was imported
# first.
_EXIT_WAIT = 5.0


def _close_at_exit(deadline: float) -> None:
    """Ends the readers, waiting for them until `deadline` (time.monotonic())."""
    _readers.close(max(0.0, deadline - time.monotonic()))


def _at_exit() -> None:
    if _engine() is None:
        _close_at_exit(time.monotonic() + _EXIT_WAIT)


atexit.register(_at_exit)


# A key's file is opened before it is checked: opening must neither wait (a
# pipe) nor take a terminal, whatever a link in the store points at.
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
# Where the kernel names the file behind a descriptor (absent on some systems).
_FD_LINKS = "/proc/self/fd/" if os.path.isdir("/proc/self/fd") else None


class DirectoryStore:
    """Keys are files below a local directory."""

    def __init__(self, root: str | os.PathLike[str]):
        self.root = os.path.realpath(os.fspath(root))
        self._below = self.root if self.root.endswith(os.sep) else self.root + os.sep

    def _path(self, key: str) -> str:
        path = os.path.realpath(os.path.join(self.root, *_check_key(key).split("/")))
        if os.path.commonpath([path, self.root]) != self.root:
            raise ValueError(f"store key {key!r} leaves the store's root")
        return path

    def _joined(self, key: str) -> str:
        # The file of a checked key: on POSIX the key is already the path below the root.
        return self._below + key if os.sep == "/" else os.path.join(self.root, *key.split("/"))

    def _check_opened(self, fd: int, key: str) -> None:
        """Refuses the opened file unless it lies below the root.  The kernel
        names the file the descriptor holds (one call, where resolving the
        path takes one per component); without that name the path is
        resolved as `_path` does."""
        real = None
        if _FD_LINKS is not None:
            try:
                real = os.readlink(_FD_LINKS + str(fd))
            except OSError:
                real = None
        if real is None or not real.startswith("/"):
            self._path(key)
        elif real != self.root and not real.startswith(self._below):
            raise ValueError(f"store key {key!r} leaves the store's root")

    def _read(self, key: str, start: Optional[int], length: Optional[int], suffix: Optional[int]) -> Optional[bytes]:
        # Plain descriptor reads: no buffered file object per key.  The file is
        # opened first and then checked, so that a read costs no resolution of
        # the path's every component.
        try:
            fd = os.open(self._joined(_check_key(key)), _OPEN_FLAGS)
        except OSError as e:
            self._path(key)  # a key that leaves the root is refused, present or not
            if isinstance(e, (FileNotFoundError, NotADirectoryError, IsADirectoryError)):
                return None
            raise
        try:
            self._check_opened(fd, key)
            lo, hi = _byte_range(os.fstat(fd).st_size, start, length, suffix)
            return _pread_all(fd, hi - lo, lo)
        except IsADirectoryError:
            return None
        finally:
            os.close(fd)

    def _in_thread(self, *args: Any) -> Any:
        # The returned coroutine runs on the loop, which hands the file read
        # to the reader threads in a batch with the store's other reads.
        # (Read on the engine's host threads instead, each file system call
        # would give the interpreter up and wait for it again while the loop
        # runs: a call of many small chunks took half as long again.)
        return self._read_on_loop(None, args)

    async def _read_on_loop(self, refused: Optional[BaseException], args: tuple[Any, ...]) -> Optional[bytes]:
        if refused is not None:
            raise refused
        loop = asyncio.get_running_loop()
        return await _read_batches(loop, self).submit(loop, self._read, args)

    def get(self, key: str) -> Any:
        return self._in_thread(key, None, None, None)

    def get_range(self, key: str, offset: int, length: int) -> Any:
        if offset < 0 or length < 0:
            return self._read_on_loop(ValueError("byte ranges are non-negative"), ())
        return self._in_thread(key, offset, length, None)

    def get_suffix(self, key: str, length: int) -> Any:
        if length < 0:
            return self._read_on_loop(ValueError("byte ranges are non-negative"), ())
        return self._in_thread(key, None, None, length)

    def status(self, key: str) -> int:
        return READY if os.path.isfile(self._path(key)) else UNAVAILABLE


def _engine() -> Any:
    """The engine, once it is loaded far enough to be told of stores."""
    engine = sys.modules.get("zelto_derad._internal")
    return engine if engine is not None and hasattr(engine, "_store_registered") else None


def _store_changed(name: str) -> None:
    """Tells the engine, when it is loaded, that the data under a registered
    store name changed.  Called after the change: a call that reads the new
    data under the old generation stores it where no later call looks."""
    engine = _engine()
    if engine is not None:
        engine._store_changed(name)


def _data_changed(store: Any) -> None:
    with _lock:
        names = list(_names.get(id(store), ()))
    for name in names:
        _store_changed(name)


def _tell_engine() -> None:
    """Tells the engine every store registered so far: it asks when it is
    loaded, and a child made by fork() tells its own engine afresh."""
    engine = _engine()
    if engine is None:
        return
    with _lock:
        for name, store in _stores.items():
            engine._store_registered(name, store)


class _Items(MutableMapping):
    """A MemoryStore's keys and values: a dict whose writes are told to the
    engine."""

    def __init__(self, store: "MemoryStore", items: Mapping[str, bytes]):
        self._store = store
        self._data = dict(items)

    def __getitem__(self, key: str) -> bytes:
        return self._data[key]

    def __setitem__(self, key: str, value: bytes) -> None:
        self._data[key] = value
        _data_changed(self._store)

    def __delitem__(self, key: str) -> None:
        del self._data[key]
        _data_changed(self._store)

    def __iter__(self):
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __contains__(self, key: object) -> bool:
        return key in self._data

    def get(self, key: str, default: Any = None) -> Any:
        return self._data.get(key, default)

    def update(self, *args: Any, **kwargs: Any) -> None:
        # One notice for the whole update.
        self._data.update(*args, **kwargs)
        _data_changed(self._store)

    def clear(self) -> None:
        self._data.clear()
        _data_changed(self._store)

    def __repr__(self) -> str:
        return repr(self._data)


class MemoryStore:
    """Keys are entries of a mapping of str to bytes."""

    def __init__(self, items: Optional[Mapping[str, bytes]] = None):
        self._items = _Items(self, items or {})

    @property
    def items(self) -> MutableMapping[str, bytes]:
        return self._items

    @items.setter
    def items(self, items: Mapping[str, bytes]) -> None:
        self._items = _Items(self, items)
        _data_changed(self)

    def __setitem__(self, key: str, value: bytes) -> None:
        self._items[_check_key(key)] = bytes(value)

    def __delitem__(self, key: str) -> None:
        del self._items[_check_key(key)]

    async def get(self, key: str) -> Optional[bytes]:
        v = self._items.get(_check_key(key))
        return None if v is None else bytes(v)

    async def get_range(self, key: str, offset: int, length: int) -> Optional[bytes]:
        return self._read(key, offset, length, None)

    async def get_suffix(self, key: str, length: int) -> Optional[bytes]:
        return self._read(key, None, None, length)

    def _read(self, key: str, offset: Optional[int], length: Optional[int], suffix: Optional[int]) -> Optional[bytes]:
        v = self._items.get(_check_key(key))
        if v is None:
            return None
        lo, hi = _byte_range(len(v), offset, length, suffix)
        return bytes(v[lo:hi])

    def status(self, key: str) -> int:
        return READY if _check_key(key) in self._items else UNAVAILABLE


def register_store(name: str, store: Any) -> Any:
    """Registers any object with async ``get(key)``, ``get_range(key, offset,
    length)`` and ``get_suffix(key, length)``; ``status(key)`` is optional
    (stores without it are always ready)."""
    if not isinstance(name, str):
        raise TypeError("store names are str")
    for attr in ("get", "get_range", "get_suffix"):
        if not callable(getattr(store, attr, None)):
            raise TypeError(f"a store needs an async {attr}()")
    with _lock:
        # The engine learns of it under the same lock, so that it and the
        # module never disagree on what a name stands for.
        engine = _engine()
        if engine is not None:
            engine._store_registered(name, store)
        old = _forget(name)
        _stores[name] = store
        _names.setdefault(id(store), set()).add(name)
    del old  # (its last reference, if this was it, goes outside the lock)
    return store


def _forget(name: str) -> Any:
    """Lock held: the name no longer stands for the store it stood for, which
    is returned, so that its last reference is not dropped under the lock."""
    old = _stores.pop(name, None)
    if old is not None:
        names = _names.get(id(old))
        if names is not None:
            names.discard(name)
            if not names:
                del _names[id(old)]
    return old


def register_directory_store(name: str, root: str | os.PathLike[str]) -> DirectoryStore:
    return register_store(name, DirectoryStore(root))


def register_memory_store(name: str, items: Optional[Mapping[str, bytes]] = None) -> MemoryStore:
    return register_store(name, MemoryStore(items))


def set_fonts_directory(root: str | os.PathLike[str]) -> DirectoryStore:
    """Serves font files ("{family}/{style}/{weight}.ttf") from a directory."""
    return register_directory_store(FONTS_STORE, root)


def unregister_store(name: str) -> None:
    with _lock:
        engine = _engine()
        if engine is not None:
            engine._store_registered(name, None)
        old = _forget(name)
    del old


def _registered(name: str) -> Any:
    """The store a name stands for: the one the engine's call took for it,
    else the one registered now; None when there is none."""
    pinned = _pinned_store.get()
    if pinned is not None and pinned[0] == name:
        return pinned[1]
    with _lock:
        return _stores.get(name)


def _store(name: str) -> Any:
    store = _registered(name)
    if store is None:
        raise KeyError(f"no store is registered under the name {name!r}")
    return store


def _status(store_name: str, key: str) -> int:
    """Readiness of a key.  A key that no store could hold (one that would
    leave its store's root) is unavailable, and so is every font while no
    fonts store is registered: text then falls back to the default face."""
    try:
        _check_key(key)
    except ValueError:
        return UNAVAILABLE
    if store_name == FONTS_STORE and _registered(FONTS_STORE) is None:
        return UNAVAILABLE
    store = _store(store_name)
    status = getattr(store, "status", None)
    return READY if status is None else int(status(key))


# The six functions the engine calls.

def zarr_get(store_name: str, key: str):
    return _store(store_name).get(_check_key(key))


def zarr_get_status(store_name: str, key: str) -> int:
    return _status(store_name, key)


def zarr_get_range_from_offset(store_name: str, key: str, offset: int, length: int):
    return _store(store_name).get_range(_check_key(key), offset, length)


def zarr_get_range_from_offset_status(store_name: str, key: str, offset: int, length: int) -> int:
    return _status(store_name, key)


def zarr_get_range_from_end(store_name: str, key: str, suffix_length: int):
    return _store(store_name).get_suffix(_check_key(key), suffix_length)


def zarr_get_range_from_end_status(store_name: str, key: str, suffix_length: int) -> int:
    return _status(store_name, key)

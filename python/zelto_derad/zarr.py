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
the event loop of the call.  A directory store's file reads run in batches on
the same host threads, at most four batches of one store at once in the
process, whichever event loops they come from; this module starts no thread
of its own.  No lock of this module is held while a store's code runs or
while a store's last reference is dropped.
"""

from __future__ import annotations

import asyncio
import collections.abc
import contextvars
import inspect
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


# How often the answers of a batch are handed to the loop when memory runs
# out (a millisecond apart): as often as the engine tries its own steps that
# must not be lost (a test holds the two to the same count).
_HANDOVER_ATTEMPTS = 2001
_NO_HANDOVER = "no memory to hand the store's answers to the event loop"
_NO_BATCH = "no memory to read the store's files"

# The most reads one batch takes.
_MAX_BATCH = 32


class _ReadQueue:
    """The file reads of one directory store, from every event loop and thread
    of the process, run in batches on the engine's host threads.

    A thread per key costs far more than the read itself: every hand-over
    takes the interpreter lock twice and wakes the loop once.  So reads wait
    in the store's one queue, and a batch takes up to `_MAX_BATCH` of them
    when a host thread runs it; each loop is woken once with all its answers.
    At most one batch waits for a thread at a time; the engine runs at most
    as many batches of one store at once as it runs host functions of one
    store, whatever the number of loops, so a store whose files block holds
    that many threads and no read of another store waits behind it.  The
    threads are the engine's: this module starts none (Python refuses new
    threads once the interpreter begins to exit on some versions).

    The queue's own state changes under its lock only; what a batch took is
    held by the batch (`_Batch`)."""

    def __init__(self, store: Any) -> None:
        self._store = weakref.ref(store)
        self._store_id = id(store)
        self._lock = threading.Lock()
        self._pending: collections.deque[tuple[Any, tuple[Any, ...], asyncio.Future, asyncio.AbstractEventLoop]] = \
            collections.deque()
        self._queued = False   # a batch waits for a host thread
        self._running = 0      # batches that took reads and have not answered them
        self._prune_at = 64

    def submit(self, loop: asyncio.AbstractEventLoop, fn: Any, args: tuple[Any, ...]) -> asyncio.Future:
        future = loop.create_future()
        with self._lock:
            self._pending.append((fn, args, future, loop))
            if len(self._pending) >= self._prune_at:
                # Reads given up (their loops closed, their callers gone) while
                # the store's threads are held leave the queue.
                self._pending = collections.deque(p for p in self._pending if not p[2].done())
                self._prune_at = max(64, 2 * len(self._pending))
            if self._queued:
                return future
            self._queued = True
        self._queue_batch()
        return future

    def _queue_batch(self) -> None:
        store = self._store()
        try:
            if store is None:
                raise RuntimeError("the store was dropped while its reads waited")
            _read_files(store, _Batch(self))
        except BaseException as e:
            # No host thread can take the batch (no memory, or the interpreter
            # is exiting): the reads waiting now fail.  Tried here, not in a
            # function of its own, whose call may find no memory either.
            with self._lock:
                self._queued = False
            while True:
                try:
                    self._fail_pending(e)
                    break
                except MemoryError:
                    if sys.is_finalizing():
                        raise
                    time.sleep(0.001)

    def _fail_pending(self, error: BaseException) -> None:
        empty: collections.deque = collections.deque()
        with self._lock:
            failed, self._pending = self._pending, empty
        _fail_reads(failed, error)

    def _go_on(self) -> None:
        """Queues the next batch when reads wait and none is queued."""
        with self._lock:
            more = bool(self._pending) and not self._queued
            if more:
                self._queued = True
        if more:
            self._queue_batch()  # the rest waits for the next thread of the store's bound

    def _run(self, batch: "_Batch") -> None:
        # Host thread, interpreter attached: one call of a batch.  A call that
        # raised is followed by another call of the same batch (see `_Batch`),
        # which goes on from what the batch holds: reads not taken yet are
        # taken, reads taken by a call that raised are answered with
        # MemoryError, and the queue goes on.
        if batch.reads is None:
            with self._lock:
                self._queued = False
                taken: list = []
                batch.reads = taken
                self._running += 1
                while self._pending and len(taken) < _MAX_BATCH:
                    taken.append(self._pending[0])  # it leaves the queue once the batch holds it
                    self._pending.popleft()
            self._go_on()
            out = []
            for fn, args, future, loop in taken:
                if future.done():
                    continue
                try:
                    value, error = fn(*args), None
                except BaseException as e:
                    value, error = None, e
                out.append((future, loop, value, error))
            del taken
            answers = _by_loop(out)
            del out
            for loop, answered in answers.items():
                _hand_over(loop, answered)
            del answers
        elif batch.reads is not _ANSWERED:
            # (A read answered already keeps its answer: its loop runs that first.)
            self._go_on()
            _fail_reads(batch.reads, MemoryError(_NO_BATCH))
        held = batch.reads
        with self._lock:
            if held is not _ANSWERED:
                batch.reads = _ANSWERED
                self._running -= 1
            idle = not self._pending and not self._queued and not self._running
        del held  # (what the reads hold goes outside the lock)
        if idle:
            # (A read asked for meanwhile makes a queue of its own, under the
            # same bound of the engine.)
            _forget_queue(self._store_id, self)


# What a batch holds once it answered every read it took.
_ANSWERED: tuple = ()


class _Batch:
    """One batch of a store's file reads: the job that the engine runs on a
    host thread, and the token of what the batch took.  The engine calls it
    again after a call that raised (as long as memory is short; after any
    other failure once), on any thread: each call goes on from the reads the
    batch holds, so every read it took is answered, whichever call took it
    and whichever call failed."""

    __slots__ = ("_queue", "reads")

    def __init__(self, queue: _ReadQueue) -> None:
        self._queue = queue
        # None until a call takes reads out of the queue, then the reads
        # taken, then _ANSWERED.
        self.reads: Optional[Any] = None

    def __call__(self) -> None:
        self._queue._run(self)


def _retrying(step: Any) -> Any:
    """step(), tried again a millisecond later while it finds no memory (for
    steps whose loss would leave reads waiting for ever), until the
    interpreter exits."""
    while True:
        try:
            return step()
        except MemoryError:
            if sys.is_finalizing():
                raise
            time.sleep(0.001)


def _fail_reads(reads: Any, error: BaseException) -> None:
    """Answers each of `reads` with `error`: they wait for nothing else."""
    def answer() -> None:
        for loop, out in _by_loop([(p[2], p[3], None, error) for p in reads]).items():
            _hand_over(loop, out)
    _retrying(answer)


def _by_loop(out: list[tuple[asyncio.Future, asyncio.AbstractEventLoop, Any, Optional[BaseException]]]) \
        -> dict[asyncio.AbstractEventLoop, list[tuple[asyncio.Future, Any, Optional[BaseException]]]]:
    loops: dict[asyncio.AbstractEventLoop, list[tuple[asyncio.Future, Any, Optional[BaseException]]]] = {}
    for future, loop, value, error in out:
        loops.setdefault(loop, []).append((future, value, error))
    return loops


def _hand_over(loop: asyncio.AbstractEventLoop, out: list[tuple[asyncio.Future, Any, Optional[BaseException]]]) -> None:
    """Hands answers to their loop, whose reads wait for nothing else.  When
    memory stays short, they are let go (what they hold is freed) and the
    reads fail with MemoryError instead, a smaller hand-over tried until it
    is made or the loop closes."""
    if _try_hand_over(loop, out):
        return
    futures = [future for future, _, _ in out]
    del out
    while not sys.is_finalizing():
        try:
            error = MemoryError(_NO_HANDOVER)
            if _try_hand_over(loop, [(future, None, error) for future in futures]):
                return
        except MemoryError:
            time.sleep(0.001)


def _try_hand_over(loop: asyncio.AbstractEventLoop, out: list[tuple[asyncio.Future, Any, Optional[BaseException]]]) -> bool:
    """False when no memory was found for it in `_HANDOVER_ATTEMPTS` tries."""
    for _ in range(_HANDOVER_ATTEMPTS):
        try:
            loop.call_soon_threadsafe(_answer, out)
            return True
        except RuntimeError:
            return True  # the loop is closed: nobody waits for these any more
        except MemoryError:
            time.sleep(0.001)
    return False


def _answer(out: list[tuple[asyncio.Future, Any, Optional[BaseException]]]) -> None:
    # Loop thread.
    for future, value, error in out:
        if future.done():
            continue
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(value)


def _read_files(store: Any, job: Any) -> None:
    """Runs `job()` on one of the engine's host threads, under the bound of
    `store`'s file reads.  A call of `job` that raises is followed by another
    (as long as memory is short; after any other failure once)."""
    from zelto_derad import _internal
    _internal._read_files(store, job)


_queues_lock = threading.Lock()
# The queue of each store with reads, by the store's id() (a store need not be
# hashable); a queue leaves when it has nothing left to do.
_queues: dict[int, _ReadQueue] = {}


def _read_queue(store: Any) -> _ReadQueue:
    with _queues_lock:
        q = _queues.get(id(store))
        if q is None or q._store() is not store:
            q = _queues[id(store)] = _ReadQueue(store)
        return q


def _forget_queue(store_id: int, queue: _ReadQueue) -> None:
    with _queues_lock:
        if _queues.get(store_id) is queue:
            del _queues[store_id]


def _start_afresh_in_child() -> None:
    """A child made by fork() has the parent's queues and locks but none of
    its threads: a lock may be held by a thread that is gone, and reads
    queued there would wait for ever.  The child leaves all of it alone and
    starts with its own.  The registered stores are the host's and stay; the
    child's engine, which starts afresh too, is told of them."""
    global _lock, _queues_lock, _queues
    _lock = threading.Lock()
    _queues_lock = threading.Lock()
    _queues = {}
    _tell_engine()


os.register_at_fork(after_in_child=_start_afresh_in_child)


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
        # The read runs on the loop that awaits it, which hands the file read
        # to the engine's host threads in a batch with the store's other
        # reads.  (Each file system call gives the interpreter up and waits
        # for it again: batches keep those waits few.)
        return _FileRead(self, None, args)

    def get(self, key: str) -> Any:
        return self._in_thread(key, None, None, None)

    def get_range(self, key: str, offset: int, length: int) -> Any:
        if offset < 0 or length < 0:
            return _FileRead(self, ValueError("byte ranges are non-negative"), ())
        return self._in_thread(key, offset, length, None)

    def get_suffix(self, key: str, length: int) -> Any:
        if length < 0:
            return _FileRead(self, ValueError("byte ranges are non-negative"), ())
        return self._in_thread(key, None, None, length)

    def status(self, key: str) -> int:
        return READY if os.path.isfile(self._path(key)) else UNAVAILABLE


class _FileRead(collections.abc.Coroutine):
    """The coroutine of one file read, made of the read's own coroutine when
    it first runs.  One that never runs (its call was cancelled before the
    engine handed it to its loop, or the loop closed first) is dropped
    without a word, where a native coroutine would warn that it was never
    awaited."""

    __slots__ = ("_store", "_refused", "_args", "_inner")

    def __init__(self, store: DirectoryStore, refused: Optional[BaseException], args: tuple[Any, ...]):
        self._store, self._refused, self._args = store, refused, args
        self._inner: Any = None

    def _coro(self) -> Any:
        if self._inner is None:
            self._inner = self._read()
        return self._inner

    def send(self, value: Any) -> Any:
        return self._coro().send(value)

    def throw(self, *args: Any) -> Any:
        return self._coro().throw(*args)

    def close(self) -> None:
        if self._inner is not None:
            self._inner.close()

    def __await__(self) -> Any:
        return self._coro().__await__()

    async def _read(self) -> Optional[bytes]:
        if self._refused is not None:
            raise self._refused
        loop = asyncio.get_running_loop()
        return await _read_queue(self._store).submit(loop, self._store._read, self._args)


def _engine() -> Any:
    """The engine, once it is loaded far enough to be told of stores."""
    engine = sys.modules.get("zelto_derad._internal")
    return engine if engine is not None and hasattr(engine, "_store_registered") else None


def _store_changed(name: str) -> None:
    """Tells the engine, when it is loaded, that the data under a registered
    store name changed.  Called after the change: the engine gives up what it
    read under the old generation, and a call that reads the new data under
    that generation keeps none of it."""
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


def _quick_functions(store: Any) -> int:
    """Which of the store's functions return at once, running none of the
    store's own code: coroutine functions (``async def``), which only make
    their coroutine, and the shipped stores' own.  A bit each: get,
    get_range, get_suffix, status (a store without status() is answered
    here).  The engine starts these on any free host thread; the others may
    block, and wait for the threads that stores which block have left."""
    bits = 0
    shipped = getattr(getattr(store, "_in_thread", None), "__func__", None) is DirectoryStore._in_thread
    for i, attr in enumerate(("get", "get_range", "get_suffix")):
        fn = getattr(store, attr, None)
        own = getattr(fn, "__func__", None)
        if inspect.iscoroutinefunction(fn) or (shipped and own is getattr(DirectoryStore, attr)):
            bits |= 1 << i
    status = getattr(store, "status", None)
    if status is None or getattr(status, "__func__", None) is MemoryStore.status:
        bits |= 1 << 3
    return bits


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

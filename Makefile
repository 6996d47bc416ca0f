# make demo: install everything, build the module, render the example plots.
# make test: install everything, build, run all tests.
# PYTHON (a command or a path, e.g. `make test PYTHON=python3.12`) chooses the
# interpreter of .venv; scripts/setup.sh makes .venv anew when it was made from
# another one.
PYTHON ?=
PY := .venv/bin/python
JOBS ?= $(shell nproc)
CMAKE_ARGS = -DPython_EXECUTABLE=$(abspath $(PY)) -DPython_FIND_VIRTUALENV=ONLY
# CMake keeps the Python it found first (version, headers, SOABI) even when
# the environment at the same path was made anew from another: a tree
# configured before .venv was made is configured afresh.
FRESH = $(shell [ $(1)/CMakeCache.txt -ot .venv/pyvenv.cfg ] && echo --fresh)
# The C++ benchmark programs are built for `make bench` only.
BENCH ?= OFF

.PHONY: setup build build-tests build-asan test-pyversions test test-cpp test-asan test-python demo docs bench stress clean

setup:
	PYTHON="$(PYTHON)" bash scripts/setup.sh

build: setup
	cmake $(call FRESH,build/rel) -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DZD_BUILD_TESTS=ON -DZD_BUILD_BENCH=$(BENCH) $(CMAKE_ARGS) >/dev/null
	cmake --build build/rel -j $(JOBS)

# The sanitizer build keeps the assertions and -O0 (its tests take a minute of
# CPU, -O1 costs more to compile than it saves); line tables are all the
# sanitizers' reports need, and compile and link faster than full debug info.
build-asan: setup
	cmake $(call FRESH,build/asan) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DZD_BUILD_TESTS=ON -DZD_BUILD_MODULE=OFF -DZD_BUILD_BENCH=OFF -DZD_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	cmake --build build/asan -j $(JOBS)

test-cpp: build
	cd build/rel && ctest --output-on-failure -j $(JOBS)

# GPU tests load a Rust library and Mesa's LLVM back end, neither built for
# the sanitizers; they run in the plain build only.
test-asan: build-asan
	cd build/asan && ctest --output-on-failure -j $(JOBS) -E 'Gpu'

# The Python tests are spread over $(JOBS) worker processes (pytest-xdist).
test-python: build
	XDG_RUNTIME_DIR=/tmp $(PY) -m pytest -q -n $(JOBS) tests/python

# The module built and the Python tests run with every other Python 3.11 or
# newer on the machine, each in an environment and a tree of its own.
test-pyversions: setup
	bash scripts/test_pyversions.sh $(JOBS)

# Every suite runs even when an earlier one failed (a failure in one Python's
# suite says nothing of the others'); the target fails at the end, naming
# the suites that failed.
test:
	@failed=""; \
	for t in test-cpp test-asan test-python test-pyversions; do \
	    $(MAKE) --no-print-directory $$t PYTHON="$(PYTHON)" JOBS=$(JOBS) || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed" >&2; exit 1; fi; \
	echo "make test: every suite passed"

# The demo needs the module only: the release tree is configured as `build`
# does (so that `make test` later reuses what the demo compiled), and only the
# module's target is built.
demo: setup
	cmake $(call FRESH,build/rel) -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DZD_BUILD_TESTS=ON -DZD_BUILD_BENCH=$(BENCH) $(CMAKE_ARGS) >/dev/null
	cmake --build build/rel -j $(JOBS) --target _internal
	XDG_RUNTIME_DIR=/tmp $(PY) examples/render_examples.py

# docs/layers.md is written from the layers' parameter declarations.
docs: build
	cd build/rel && ZD_WRITE_DOCS=1 ./zelto_tests --gtest_filter='LayerReference.*'

# One table of each case against its peers, then the benchmarks of single
# features.
bench: BENCH = ON
bench: build
	XDG_RUNTIME_DIR=/tmp $(PY) bench/run.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/gpu_context.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/raster_calls.py --no-install
	XDG_RUNTIME_DIR=/tmp $(PY) bench/layer_types_memory.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/fragmented_heap.py
	$(PY) bench/zarr_read.py
	$(PY) bench/anndata_columns.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/histogram.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/points.py --no-install
	XDG_RUNTIME_DIR=/tmp $(PY) bench/py_input.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/log_records.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/ome_zarr_view.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/dotplot.py --no-install
	$(PY) bench/store_names.py

# The long runs (not part of `make test`), each of which must end with status
# 0: huge views at once near an address-space limit; 2,000 exits while stores
# answer around the end of the exit's wait; 32 threads that register a store
# per request for 40 s under a 4 GiB limit (`make test` runs it for 10 s); a web
# server drawing PNGs for 64 clients under address-space and data limits.
stress: build
	XDG_RUNTIME_DIR=/tmp $(PY) bench/oom_stress.py
	XDG_RUNTIME_DIR=/tmp $(PY) bench/exit_stress.py
	rm -rf build/stress && mkdir -p build/stress && (ulimit -v 4194304 && XDG_RUNTIME_DIR=/tmp \
	    $(PY) tests/python/per_request_under_limit.py build/stress/cols 32 40)
	rm -rf build/stress && mkdir -p build/stress && (ulimit -v 1572864 && XDG_RUNTIME_DIR=/tmp \
	    $(PY) tests/python/per_request_under_limit.py build/stress/cols 32 60 --raster-every 4 --dot-plots \
	    --memory-errors-allowed)
	$(PY) bench/limit_matrix.py --seconds 10 --thread-limit 50
	$(PY) bench/limit_matrix.py --seconds 10 --resources data --limits-gib 1.5 --threads 1,32 --orders engine --runs 3
	XDG_RUNTIME_DIR=/tmp $(PY) bench/server_under_limit.py --resources as,data --limits-gib 2,3 --seconds 60

clean:
	rm -rf build python/zelto_derad/_internal*.so

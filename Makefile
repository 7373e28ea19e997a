# Front door: `make` builds build/tolvane (installing what is missing),
# `make test` runs the whole suite in the normal and the sanitizer build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# make install: where to (GNU conventions), e.g. make install DESTDIR=/tmp/stage PREFIX=/usr
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build install package test test-normal test-asan bench coverage clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# The program, its manual, the bash, zsh and fish completions and the licence.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# build/tolvane_<version>_<arch>.deb
package: build
	cd build && cpack -G DEB

test: test-normal test-asan

test-normal: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure

bench: build
	@scripts/install-deps bench
	@cmake --build build -j $(JOBS) --target benches
	@bench/run

# Which branches of src/ no test takes: build-cov/coverage/index.html and a
# text summary in build-cov/coverage/report.txt. A finder of faults to plant.
coverage:
	@scripts/install-deps coverage
	@cmake -S . -B build-cov -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_COVERAGE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-cov -j $(JOBS)
	@find build-cov -name '*.gcda' -delete
	-cd build-cov && ctest -j $(JOBS) --output-on-failure >ctest.log 2>&1; tail -3 build-cov/ctest.log
	@mkdir -p build-cov/coverage
	gcovr -r . --filter 'src/' --exclude '.*_test\.cpp' build-cov --branches --gcov-ignore-parse-errors \
	  --txt build-cov/coverage/report.txt --html-details build-cov/coverage/index.html
	@echo "coverage: build-cov/coverage/index.html, build-cov/coverage/report.txt"

clean:
	rm -rf build build-asan build-cov

# Developer entry points: `make run`, `make test`, `make bench`.
JOBS ?= $(shell nproc)
PREFIX_DATA := $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/Quillfen/Nimbo

.PHONY: all deps build run test bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBO_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target nimbo

# The program starts in its data folder, where its default settings file lives.
run: build
	mkdir -p "$(PREFIX_DATA)"
	cd "$(PREFIX_DATA)" && exec "$(CURDIR)/build/release/nimbo"

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBO_SANITIZE=ON -DNIMBO_WERROR=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && NO_AT_BRIDGE=1 dbus-run-session -- ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBO_BUILD_TESTS=OFF -DNIMBO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@set -e; for b in build/bench/*Bench; do echo "== $$b"; "$$b"; done

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
